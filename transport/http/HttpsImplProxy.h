#pragma once

#include <memory>
#include <string_view>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/HttpsImplBase.h"
#include "transport/http/ProxyConfig.h"

namespace Transport {

class ProxyClient;

// HTTPS through a tunnel (HTTP CONNECT or SOCKS5): TLS runs end to end with the URL's host over
// the tunnel's socket, which is moved into the transport's TLS stream. Verification as for the
// direct transport.
class HttpsImplProxy : public HttpsImplBase {
public:
    HttpsImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                   const HTTPClientOptions& options = {});
    ~HttpsImplProxy() override;

    void Disconnect() override;

private:
    std::unique_ptr<ProxyClient> proxy_;
};

}  // namespace Transport
