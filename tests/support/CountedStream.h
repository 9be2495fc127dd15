#pragma once

// A Beast TCP stream that counts the writes reaching its socket, for tests and benchmarks that
// check how many socket writes a burst of frames takes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <cstddef>
#include <limits>

namespace TestSupport {

class CountingPolicy {
public:
    std::size_t writes = 0;

    std::size_t available_read_bytes() const { return std::numeric_limits<std::size_t>::max(); }
    std::size_t available_write_bytes() const { return std::numeric_limits<std::size_t>::max(); }
    void transfer_read_bytes(std::size_t) {}
    void transfer_write_bytes(std::size_t) { ++writes; }
    void on_timer() {}
};

using CountedStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, CountingPolicy>;

}  // namespace TestSupport
