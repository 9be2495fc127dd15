#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Processor {

// The settings the core holds, as loaded at start or saved later. Written at start before other
// threads exist and later by the settings operations on I/O threads; readers take copies.
// Every method is safe from any thread.
class CoreSettings {
public:
    struct Values {
        std::string companyName;
        std::string serverId;
        std::string bindAddress;
        std::string serverAddress;
        std::string adminEmail;
        uint16_t translatorStartPort = 5060;
        uint16_t translatorCount = 1;
        bool recordEnabled = false;
        bool recordMp3 = false;
        std::string recordPath;
        bool usersSortType = false;
        bool allowRegisterOnClient = false;
        bool showNumberOnContactList = false;
        uint32_t maxOutputBitrate = 0;
    };

    Values Get() const {
        std::shared_lock lock(mutex_);
        return values_;
    }
    // Changes the values under the lock; change must not call back into the settings.
    void Update(const std::function<void(Values&)>& change) {
        std::unique_lock lock(mutex_);
        change(values_);
    }

private:
    mutable std::shared_mutex mutex_;
    Values values_;  // guarded by mutex_
};

}  // namespace Processor
