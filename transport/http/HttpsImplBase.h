#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http/HttpImplBase.h"

namespace Transport {

// The TLS part of the two HTTPS transports: the client context made from the options, the TLS
// stream the transport sets up, and the handshake with the URL's host. The server's chain and
// name are verified unless the options say otherwise.
class HttpsImplBase : public HttpImplBase<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
protected:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // Makes the TLS context; a trust store that cannot be loaded shows in TrustStoreLoaded.
    HttpsImplBase(std::string className, std::string_view url, ErrorCallback onError,
                  const HTTPClientOptions& options);
    ~HttpsImplBase() override;

    Stream* Connection() override { return stream_.get(); }

    // False, logged and reported as "trust store error", when the trust store could not be
    // loaded: without its trust anchors no peer could be verified, so nothing may connect.
    bool TrustStoreLoaded();

    // Prepares stream_ for host_ (server name, name to verify) and runs the client handshake
    // within the handshake limit (the engine's TLS stages). Failures are logged and reported.
    void Handshake();

    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Stream> stream_;  // declared after tls_, so it goes first

private:
    boost::system::error_code trustStoreError_;
};

}  // namespace Transport
