#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::impl {

// The process's DTLS identity: one self-signed ECDSA P-256 certificate, made on first use and
// kept for the life of the process. Browsers pin it by the SHA-256 fingerprint in the SDP.
class Certificate {
public:
    static const Certificate& Get();

    X509* x509() const { return x509_; }
    EVP_PKEY* key() const { return key_; }
    // "sha-256 AB:CD:..."
    const std::string& fingerprint() const { return fingerprint_; }

    // The SHA-256 fingerprint text of any certificate, in the form above.
    static std::string FingerprintOf(X509* cert, const std::string& algorithm);

    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate();

private:
    Certificate();

    X509* x509_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string fingerprint_;
};

}  // namespace rtc::impl
