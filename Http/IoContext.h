#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace Http {

// An I/O context of the front end. Each is run by exactly one thread, for its whole life: a
// connection dealt to a context runs its handlers on that context's own executor, without a
// strand, and relies on no two of its handlers ever running at once. Anything that reaches a
// connection from another thread (a reply from the core, a close) goes through a post to that
// executor. Run() enforces the one thread: a second thread that tries to run the context ends
// the process.
class IoContext : public boost::asio::io_context {
public:
    // The hint tells Asio that one thread runs the context; posts from other threads stay safe.
    IoContext() : boost::asio::io_context(1) {}

    // Runs the context on the calling thread until it is stopped or runs out of work. Aborts,
    // after a log line, if another thread has run or runs this context.
    void Run();

    // Destroys the pending handlers and marks the descriptors shut down, ahead of destruction
    // (the contexts hand sockets to each other: each is shut down before the first is destroyed).
    void Shutdown() { shutdown(); }

private:
    std::atomic<std::thread::id> runner_{};  // the thread that ran the context first
};

}  // namespace Http
