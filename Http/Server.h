#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace Processor {
class IProcessor;
}

// The network front end of one turn of the service loop: the I/O contexts, the TLS context with
// the server certificate, the listener on the configured port, the I/O threads and the
// SIGINT/SIGTERM watch. Built and driven by the main thread, which never runs I/O itself.
namespace Http {

class Server {
public:
    // threads: the number of I/O threads (at least 1), each running an I/O context of its own.
    explicit Server(int threads);
    // Removes the signal watch, then destroys the TLS and I/O contexts with every connection
    // still in them. Call StopIo (and destroy the core) first.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Applies the certificate, sets the connection limits and the receive budget (from the
    // settings and the descriptor limit), opens the listener (family and port from the
    // settings), starts the I/O threads and arms the signal watch. False, after a log line, when
    // no certificate can be applied or the port cannot be listened on; nothing runs then.
    bool Start(Processor::IProcessor& core);

    // Waits up to timeout for a stop signal; true once one has come.
    bool WaitStop(std::chrono::milliseconds timeout);

    // Stops the I/O contexts and joins the I/O threads; no handler runs after it returns.
    void StopIo();

    // The port listened on (0 before Start).
    std::uint16_t Port() const;

private:
    void make_limits();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Setting Port of section Network (MV_PORT, default 443); only its low 16 bits.
std::uint16_t get_http_handler_port();
// Setting UseIPv6 of section Network (MV_IPv6, default 0).
bool get_IPv6_enabled();
// Sets the soft and hard RLIMIT_NOFILE; 0 on success, -1 on failure.
int SetFdLimit(int limit);
// Raises the soft RLIMIT_NOFILE to the hard limit; never lowers it. Returns the soft limit in
// force afterwards.
std::uint64_t RaiseFdLimit();
// The soft RLIMIT_NOFILE in force (an unlimited one counts as 1,048,576).
std::uint64_t GetFdLimit();

}  // namespace Http
