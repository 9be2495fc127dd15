#pragma once

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <string>

namespace mvtest {

// Reads one HTTP/1.1 request from `stream` (any Asio stream: plain or TLS): its head up to the
// blank line and a body of the declared Content-Length. Returns the head, ending in the blank
// line; empty with `ec` set when the peer breaks off. For test and benchmark peers only: the
// length is trusted as sent.
template <class Stream>
std::string ReadHttpRequest(Stream& stream, boost::system::error_code& ec) {
    namespace asio = boost::asio;
    asio::streambuf buf;
    const size_t head = asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return {};
    std::string headers(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
    const size_t at = headers.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(headers.substr(at + 16));
    if (buf.size() - head < length) {
        asio::read(stream, buf, asio::transfer_exactly(length - (buf.size() - head)), ec);
    }
    return headers;
}

}  // namespace mvtest
