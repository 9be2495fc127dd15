/*
 * Builds a key and a certificate signed with that key when Get() is first called, then hands out
 * the same instance. The constructor fills in the certificate fields, signs them and takes the
 * fingerprint last, as each step depends on the one before. FingerprintOf also works on
 * certificates from elsewhere and with other SHA variants.
 */
#include "rtc/Certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace rtc::impl {

const Certificate& Certificate::Get() {
    // Initialisation of a local static is thread-safe, so concurrent first calls still make one
    // certificate.
    static Certificate instance;
    return instance;
}

Certificate::Certificate() {
    key_ = EVP_EC_gen("P-256");
    if (!key_) throw std::runtime_error("Failed to generate the DTLS key");
    x509_ = X509_new();
    if (!x509_) throw std::runtime_error("Failed to create the DTLS certificate");
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, DER needs no extra zero byte to mark the number as positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509_));
    BN_free(bn);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x509_, 2);
    // Valid from a day ago (clock skew) for a year; browsers check only the fingerprint.
    X509_gmtime_adj(X509_getm_notBefore(x509_), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(x509_), 365L * 86400L);
    X509_NAME* name = X509_get_subject_name(x509_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("mvserver-webrtc"), -1, -1,
                               0);
    // Issuer and subject are the same name because the certificate signs itself.
    X509_set_issuer_name(x509_, name);
    // The certificate takes its own reference to the key, so the destructor releases both.
    X509_set_pubkey(x509_, key_);
    if (X509_sign(x509_, key_, EVP_sha256()) == 0)
        throw std::runtime_error("Failed to sign the DTLS certificate");
    // The digest covers the signature too, so it must be taken after signing.
    fingerprint_ = FingerprintOf(x509_, "sha-256");
}

Certificate::~Certificate() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

std::string Certificate::FingerprintOf(X509* cert, const std::string& algorithm) {
    const EVP_MD* md = algorithm == "sha-1"     ? EVP_sha1()
                       : algorithm == "sha-224" ? EVP_sha224()
                       : algorithm == "sha-256" ? EVP_sha256()
                       : algorithm == "sha-384" ? EVP_sha384()
                       : algorithm == "sha-512" ? EVP_sha512()
                                                : nullptr;
    // An unknown algorithm name, which includes one in upper case, or a null certificate gives an
    // empty string.
    if (!md || !cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, digest, &len) != 1) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out = algorithm + " ";
    for (unsigned int i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace rtc::impl
