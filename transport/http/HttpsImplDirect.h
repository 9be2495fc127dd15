#pragma once

#include <string_view>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/HttpsImplBase.h"

namespace Transport {

// HTTPS over a direct TCP connection, made and secured in the constructor (port 443 by
// default). The server's chain and name are verified unless the options say otherwise.
class HttpsImplDirect : public HttpsImplBase {
public:
    HttpsImplDirect(std::string_view url, ErrorCallback onError,
                    const HTTPClientOptions& options = {});
    ~HttpsImplDirect() override;

    // TLS shutdown (within the handshake limit); the socket closes at destruction.
    void Disconnect() override;

private:
    bool shutDown_ = false;  // TLS shutdown happens once; a second one would wait for nothing
};

}  // namespace Transport
