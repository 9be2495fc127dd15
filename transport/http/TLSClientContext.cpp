/*
 * Sets up OpenSSL for outbound TLS connections and turns its failures into text. Make builds the
 * context with protocol limits and trust store; PrepareConnection then adds to one SSL object what
 * depends on the host, and has to run before the handshake to take effect. The two text functions
 * serve the error paths.
 */
#include "transport/http/TLSClientContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace Transport {
namespace {

namespace ssl = boost::asio::ssl;

bool IsAddressLiteral(const std::string& host) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

std::unique_ptr<ssl::context> TLSClientContext::Make(const HTTPClientOptions& options,
                                                     boost::system::error_code& ec) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                     ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!options.verifyPeer) {
        // Returns before a trust store is loaded, leaving ec as the caller passed it.
        ctx->set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx->set_verify_mode(ssl::verify_peer);
    if (options.trustStoreFile.empty()) {
        ctx->set_default_verify_paths(ec);
    } else {
        ctx->load_verify_file(options.trustStoreFile, ec);
    }
    // Also returned when loading failed: the caller has to test ec, not the pointer.
    return ctx;
}

unsigned long TLSClientContext::PrepareConnection(SSL* ssl, const std::string& host,
                                                  bool verifyPeer) {
    // Old entries in this thread's error queue would otherwise be reported by ERR_get_error as the
    // cause of a failure below.
    ERR_clear_error();
    const bool literal = IsAddressLiteral(host);
    if (!literal && !SSL_set_tlsext_host_name(ssl, host.c_str())) {
        const unsigned long code = ERR_get_error();
        // 0 means success to the caller, so an empty error queue is replaced by a generic nonzero
        // code.
        return code != 0 ? code : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
    }
    if (!verifyPeer) return 0;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Rejects certificate names such as "w*.example.com"; "*.example.com" can still match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries, a name with its DNS names.
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) {
        const unsigned long code = ERR_get_error();
        return code != 0 ? code : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
    }
    return 0;
}

std::string TLSClientContext::DescribeHandshakeError(SSL* ssl,
                                                     const boost::system::error_code& ec) {
    std::string text = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    return text;
}

std::string TLSClientContext::ErrorText(unsigned long code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return buffer;
}

}  // namespace Transport
