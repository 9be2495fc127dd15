#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "processor/core/CoreSettings.h"
#include "processor/core/ServerSettings.h"

namespace spdlog {
class logger;
}

namespace Processor {

class VendorService;

// The administrator's server settings document: read from the INI store (with its environment
// overrides), the enterprise table and the core's settings; validated, written back and followed
// by a restart request when saved. Made for one call; it holds references that must outlive it.
// Any I/O thread.
class SettingsDocument {
public:
    struct Parts {
        CoreSettings& settings;
        VendorService& vendor;
        const std::string& mainDbPath;
        const std::string& storageDbPath;
        // Set when a save asks the service loop to rebuild the core.
        std::atomic<bool>& needRestart;
        // What a save changes beyond the core's own settings: the relays (when their first
        // port, count or address family changed) and the mail and push senders.
        std::function<void(const ServerSettingsValues& saved, bool relayChanged)> reconfigure;
        spdlog::logger& system;
        spdlog::logger& error;
    };
    explicit SettingsDocument(Parts parts);

    // The document; secrets show only whether they are set.
    std::string Get() const;
    // Validates and stores a document: the enterprise rows and the INI file change together
    // or not at all, on disk before true is returned. False with the reason in error when the
    // document is refused; false with error empty when the server could not store it (logged).
    bool Save(std::string_view document, std::string& error);

private:
    // The document's values as they stand now (secrets included).
    ServerSettingsValues Current() const;

    Parts parts_;
};

}  // namespace Processor
