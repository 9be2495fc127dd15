#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "Http/ConnectionDeadline.h"
#include "Http/ConnectionLimiter.h"

namespace Processor {
class IProcessor;
}

namespace Http {

class ReceiveBudget;

// One accepted connection until its first bytes tell TLS from plain HTTP; then it hands the
// stream and the bytes read so far to a TLS or plain HTTP session. The TLS stream, with its
// buffers, is made only once the first record of the ClientHello has arrived whole, and only
// when the bounds of handshakes in progress (TlsHandshakes::Shared) leave room: a peer that
// sends part of a hello and stalls holds a few bytes of buffer until the detection deadline. Runs on its I/O context's
// thread; a peer that sends nothing within the detection deadline is dropped. The connection's
// slot under the connection limits and the receive budget go on with the stream.
class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    detect_session(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ctx,
                   Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                   std::shared_ptr<ReceiveBudget> budget);
    void run();
    // The detection deadline passed: the socket closes, the pending detection ends.
    void on_deadline();

private:
    void on_detect(boost::system::error_code ec, bool isTls);
    // TLS: reads on until the first record of the ClientHello is in.
    void await_hello();
    void on_hello_bytes(boost::system::error_code ec, std::size_t bytes);
    void start_tls();

    boost::beast::tcp_stream stream_;
    connection_deadline deadline_;
    boost::asio::ssl::context& ctx_;
    Processor::IProcessor& core_;
    boost::beast::flat_buffer buffer_;
    ConnectionLimiter::Slot slot_;
    std::shared_ptr<ReceiveBudget> budget_;
};

}  // namespace Http
