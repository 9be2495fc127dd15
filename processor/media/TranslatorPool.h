#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace spdlog {
class logger;
}

namespace Processor {

// The pool of RTP relay ports (translators). Owned by the core. The relay is not part of this
// build: Init records the requested layout, opens no port and says so, and the pool reports
// that it holds no port.
class TranslatorPool {
public:
    TranslatorPool();
    TranslatorPool(const TranslatorPool&) = delete;
    TranslatorPool& operator=(const TranslatorPool&) = delete;

    // What AddReceiver answers: the relay port of the device's translator and the device's
    // author SSRC; port 0 when the device is not placed on the pool.
    struct Receiver {
        uint16_t port = 0;
        uint32_t authorSsrc = 0;
    };

    // Drops every relay port and opens count ports from startPort (IPv6 when ipv6).
    void Init(uint16_t count, uint16_t startPort, bool ipv6);
    // Places a capture device's stream on the next translator; answers its port.
    uint16_t AddTranslation(uint32_t deviceId, uint32_t authorSsrc);
    // Subscribes a receiver SSRC to a device's stream.
    Receiver AddReceiver(uint32_t deviceId, uint32_t receiverSsrc);
    void DeleteReceiver(uint32_t deviceId, uint32_t receiverSsrc);
    void DeleteTranslation(uint32_t deviceId);
    // Number of relay ports the pool holds.
    uint16_t GetCount() const;

private:
    mutable std::mutex mutex_;
    uint16_t count_ = 0;  // guarded by mutex_
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
