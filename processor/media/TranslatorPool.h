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

    // Drops every relay port and opens count ports from startPort (IPv6 when ipv6).
    void Init(uint16_t count, uint16_t startPort, bool ipv6);
    // Number of relay ports the pool holds.
    uint16_t GetCount() const;

private:
    mutable std::mutex mutex_;
    uint16_t count_ = 0;  // guarded by mutex_
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
