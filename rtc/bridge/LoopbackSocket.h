#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace RTC {

// A UDP socket on 127.0.0.1 connected to one translator port: sends need no address, and the
// kernel drops datagrams from any other source. One receive thread hands every datagram to the
// callback; Stop ends and joins it. Sends and receives allocate nothing.
class LoopbackSocket {
public:
    using ReceiveCallback = std::function<void(const uint8_t* data, size_t size)>;

    explicit LoopbackSocket(ReceiveCallback callback);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Binds 127.0.0.1 on a free port, connects to host:port (a name is resolved here, once, to
    // an IPv4 address) and starts receiving. Throws std::runtime_error on failure.
    void Start(const std::string& host, uint16_t port);
    void Stop();

    // False when the kernel refused the datagram (the error is left in errno).
    bool Send(const uint8_t* data, size_t size);
    uint16_t GetBindedPort() const { return port_.load(std::memory_order_relaxed); }

private:
    void run();

    ReceiveCallback callback_;
    std::atomic<int> fd_{-1};
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace RTC
