#include "processor/core/VendorService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "common/Logger.h"
#include "common/Settings.h"
#include "common/WorkQueue.h"
#include "transport/http/HTTPClient.h"

namespace Processor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxTimeoutSec = 120;
// Requests pile up only when the service is slow; beyond this many new ones are dropped.
constexpr size_t kMaxQueued = 16;
// An exchange that starts just before the end of the grace period still gets this long a step.
constexpr std::chrono::milliseconds kMinStepLimit{1};

std::string CheckedAddress(const std::string& address, const char* key) {
    if (address.empty()) return {};
    const bool https = address.rfind("https://", 0) == 0 && address.size() > 8;
    const bool clean = std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    if (https && clean) return address;
    Common::GetLogger(Common::kErrorLogger)
        ->warn("VendorService :: {0} is not an https:// address; the service is not used", key);
    return {};
}

// One exchange through the server's HTTP client, as one client per request: TLS verified
// against the configured CAs (or the system store), every stage bounded by the time limit, the
// whole answer too. The host is the operator's own setting, so whatever address it resolves to
// is reached (the client's default rule); the vendor link uses no proxy. The reply body, or
// empty on any failure and on a status of 400 or above, which the client's transport logs.
std::string Exchange(const VendorService::Config& config, const std::string& base,
                     std::string_view method, std::string_view target, std::string_view body) {
    Transport::HTTPClientOptions options;
    options.trustStoreFile = config.caFile;
    options.resolveTimeout = options.connectTimeout = options.handshakeTimeout = options.ioTimeout =
        options.readTimeout = config.timeout;
    Transport::HTTPClient client(Transport::ProxyConfig{}, {}, options);
    client.Connect(base);
    return client.Request(target, method, body);
}

}  // namespace

struct VendorService::State {
    explicit State(Config c)
        : config(std::move(c)), error(Common::GetLogger(Common::kErrorLogger)) {}

    const Config config;
    const std::shared_ptr<spdlog::logger> error;
    std::atomic<bool> hasUpdates{false};
    // When the end's grace period is over; the largest value until the end begins.
    std::atomic<Clock::rep> stopBy{std::numeric_limits<Clock::rep>::max()};
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    size_t pending = 0;  // guarded by mutex: requests posted that have not run or been dropped
    // The sender: one worker, so requests leave in the order they were posted. Only with a
    // web service; it is stopped before the rest of the state goes.
    std::unique_ptr<Common::WorkQueue> queue;

    // One request, on the sender's thread.
    void Send(bool updateCheck, const std::string& target, const std::string& body) {
        Config limits = config;
        const Clock::time_point end{Clock::duration(stopBy.load())};
        if (const auto now = Clock::now(); end - now < limits.timeout) {
            limits.timeout = std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - now), kMinStepLimit);
        }
        const std::string reply =
            Exchange(limits, config.webURL, updateCheck ? "GET" : "POST", target, body);
        if (updateCheck) hasUpdates = reply.find("HASUPD") != std::string::npos;
    }

    void Queue(bool updateCheck, std::string target, std::string body) {
        {
            std::lock_guard lock(mutex);
            ++pending;
        }
        // Ends the request's count however the task ends: run, refused or dropped at the end.
        auto done = std::shared_ptr<void>(nullptr, [this](void*) {
            std::lock_guard lock(mutex);
            if (--pending == 0) idle.notify_all();
        });
        const bool queued =
            queue->TryPost([this, done, updateCheck, target, body = std::move(body)] {
                Send(updateCheck, target, body);
            });
        if (!queued) {
            error->warn("VendorService :: {0} requests waiting; {1} {2} dropped", kMaxQueued,
                        updateCheck ? "GET" : "POST", target);
        }
    }
};

VendorService::Config VendorService::FromSettings() {
    namespace S = Common::Settings;
    Config config;
    config.webURL = CheckedAddress(Common::Read(S::kVendorWebService), "VendorWebService");
    config.apiURL = CheckedAddress(Common::Read(S::kVendorApiService), "VendorApiService");
    config.caFile = Common::Read(S::kVendorCAFile);
    int seconds = Common::Read(S::kVendorTimeoutSec);
    if (seconds < 1 || seconds > kMaxTimeoutSec) seconds = S::kVendorTimeoutSec.def;
    config.timeout = std::chrono::seconds(seconds);
    return config;
}

VendorService::VendorService(Config config) : state_(std::make_unique<State>(std::move(config))) {
    if (HasWebService())
        state_->queue = std::make_unique<Common::WorkQueue>("vendor", 1, kMaxQueued);
}

VendorService::~VendorService() {
    if (!state_->queue) return;
    const Clock::time_point end = Clock::now() + state_->config.stopGrace;
    state_->stopBy = end.time_since_epoch().count();
    state_->queue->Stop(end);
}

bool VendorService::HasWebService() const { return !state_->config.webURL.empty(); }
bool VendorService::HasApiService() const { return !state_->config.apiURL.empty(); }

void VendorService::PostNotice(std::string target, std::string body) {
    if (!HasWebService()) return;
    state_->Queue(false, std::move(target), std::move(body));
}

void VendorService::PostUpdateCheck(std::string target) {
    if (!HasWebService()) return;
    state_->Queue(true, std::move(target), {});
}

std::string VendorService::FetchFromApi(std::string_view target) const {
    if (!HasApiService()) return {};
    return Exchange(state_->config, state_->config.apiURL, "GET", target, {});
}

bool VendorService::HasUpdates() const { return state_->hasUpdates; }
void VendorService::SetHasUpdates(bool value) { state_->hasUpdates = value; }

std::string VendorService::DownloadPageURL() const {
    return HasWebService() ? state_->config.webURL + "/server/download/" : std::string();
}

bool VendorService::WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [&] { return state_->pending == 0; });
}

}  // namespace Processor
