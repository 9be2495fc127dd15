#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/IImpl.h"
#include "transport/http/ProxyConfig.h"

namespace Transport {

// The server's synchronous outbound HTTP/HTTPS client (the vendor link's): Connect picks and
// builds one of four transports (HTTP or HTTPS, direct or through the configured proxy); requests
// block the calling thread. Every transport runs the one outbound engine (OutboundExchange, also
// behind SendOutbound): a direct one connects with it, a proxied one opens the tunnel first; then
// the same TLS stages, time limits, address rule and exchange apply. One client per exchange and
// thread; it is neither copied nor moved.
class HTTPClient {
public:
    using ErrorCallback = IImpl::ErrorCallback;
    using ProgressCallback = IImpl::ProgressCallback;

    // No network work. An empty onError is replaced by one that does nothing. options decide
    // the TLS verification, the time limits and the address rule (by default: system trust
    // store, verified, any address).
    explicit HTTPClient(const ProxyConfig& proxy, ErrorCallback onError = {},
                        const HTTPClientOptions& options = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Builds and connects a transport for the base URL "scheme://host[:port]" ("https" exactly
    // gives HTTPS, anything else plain HTTP). Set-up failures go to the error callback; the new
    // transport replaces the old one only once it is built.
    void Connect(std::string_view url);

    // The response body; the empty string on failure (reported to the error callback, a status
    // of 400 or above included) and when there is no transport (nothing reported).
    std::string Request(std::string_view target, std::string_view method, std::string_view body);
    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress);

    bool IsConnected();
    void Disconnect();
    // Status code of the last complete response on the current transport; 0 when none.
    int LastStatus() const;

private:
    std::unique_ptr<IImpl> impl_;
    ErrorCallback onError_;
    ProxyConfig proxy_;
    HTTPClientOptions options_;
};

}  // namespace Transport
