#pragma once

#include <cstdint>
#include <string>

namespace spdlog {
class logger;
}

namespace Processor {

class VendorService;

// What the core tells the vendor's online service and takes from it: the install, update and
// removal notices, the identifier ranges fetched once, and the daily update check with a few
// usage figures from the databases. Nothing is sent while no service address is configured.
// Made for one call; it holds references that must outlive it. Any thread.
class VendorReports {
public:
    struct Parts {
        VendorService& vendor;
        const std::string& mainDbPath;
        const std::string& historyDbPath;
        // Stored conference ids stay below those of temporary conferences, which start here.
        int64_t firstTemporaryConferenceId;
        spdlog::logger& system;
        spdlog::logger& error;
    };
    explicit VendorReports(Parts parts);

    void SendInstalled();
    void SendUninstalled();
    // At the core's end: when the product was removed (Installed=0), install_sended is cleared
    // in an existing main database and the removal notice queued.
    void SendUninstalledWhenRemoved();
    void SendUpdated(const std::string& previousVersion, const std::string& companyName);
    // Moves the counters of users, conferences and groups to the ranges the API service gives,
    // in one transaction; false (logged) when there is no API service, the ranges are not
    // valid or would move a counter back, or the database refused.
    bool UpdateIdRange();
    // At most once a day: stamps the time and queues the update check with the last day's
    // call figures; a failed database step is logged and ends the turn.
    void CheckUpdates();

private:
    VendorService& vendor_;
    const std::string& mainDbPath_;
    const std::string& historyDbPath_;
    const int64_t firstTemporaryConferenceId_;
    spdlog::logger& system_;
    spdlog::logger& error_;
};

}  // namespace Processor
