#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace Processor {

// The link to the vendor's online service: a web service (install, update and removal notices,
// the daily update check) and an API service (identifier ranges), each an "https://" base
// address from section Update. An address that is not configured means no call of that kind is
// made at all. Every exchange verifies the peer's certificate and has time limits; notices and
// the update check go out one at a time, in the order they were posted, from a work queue of
// one thread (started only with a web service), so neither start-up nor the work timer waits
// for a slow service, and shutdown waits no longer than the grace period and the time limits.
// Owned by the core; methods are safe from any thread.
class VendorService {
public:
    struct Config {
        std::string webURL;  // notices and update check; empty: none
        std::string apiURL;  // identifier ranges; empty: none
        std::string caFile;  // PEM file of trusted CAs instead of the system store; empty: system
        std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // each step of an exchange
        // How long the end lets queued requests go out. An exchange that starts meanwhile gets
        // at most what is left of it for each step.
        std::chrono::milliseconds stopGrace{std::chrono::seconds(3)};
    };

    // Section Update: VendorWebService (MV_VENDOR_WEB_SERVICE), VendorApiService
    // (MV_VENDOR_API_SERVICE), VendorCAFile (MV_VENDOR_CA_FILE), VendorTimeoutSec
    // (MV_VENDOR_TIMEOUT_SEC, 1..120, default 10). An address that does not start with
    // "https://", or holds white space or control characters, is ignored with a warning.
    static Config FromSettings();

    explicit VendorService(Config config);
    // Lets queued requests go out until the grace period ends, drops (and logs) those still
    // waiting then, and waits for the exchange under way, which its time limits bound.
    ~VendorService();
    VendorService(const VendorService&) = delete;
    VendorService& operator=(const VendorService&) = delete;

    bool HasWebService() const;
    bool HasApiService() const;

    // Queues a POST of a form body to the web service; dropped when there is none, and with a
    // warning when 16 requests are waiting already.
    void PostNotice(std::string target, std::string body);
    // Queues the GET of the update check; its reply sets HasUpdates. Dropped as a notice is.
    void PostUpdateCheck(std::string target);
    // GET from the API service on the calling thread, bounded by the time limits; the reply
    // body, or empty when there is no API service or the exchange failed.
    std::string FetchFromApi(std::string_view target) const;

    bool HasUpdates() const;
    void SetHasUpdates(bool value);
    // The vendor's download page, or empty without a web service.
    std::string DownloadPageURL() const;

    // Waits until nothing is queued or running, at most limit; true when idle.
    bool WaitIdle(std::chrono::milliseconds limit) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Processor
