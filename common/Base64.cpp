/*
 * Converts between bytes and Base64 text through an OpenSSL BIO chain, a Base64 filter on top of a
 * memory BIO. Encoding writes into the filter and takes the text from memory; decoding reads the
 * caller's text through the filter once WellFormed has admitted it.
 */
#include "common/Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace Common {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// OpenSSL's filter skips or stops at what it does not understand; checking first makes every
// malformed text a clear failure instead of a silently shorter result.
bool WellFormed(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    // At most two "=" are taken off the end: "QQ==" leaves "QQ" to check, while a third "=" or one
    // further in fails the alphabet test.
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        if (!IsBase64Char(text[i])) return false;
    }
    return true;
}

}  // namespace

std::string toBase64(std::string_view bytes) {
    if (bytes.empty()) return {};
    BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    // From here the chain holds mem too, and BIO_free_all releases both.
    BIO_push(chain.get(), mem);
    // The filter holds back an incomplete last group until the flush, which writes it with its
    // padding.
    BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size()));
    (void)BIO_flush(chain.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(mem, &data);
    return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (!WellFormed(text)) return std::nullopt;
    if (text.empty()) return std::string();
    BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    // The text's length is more than enough room, since four characters give at most three bytes.
    std::string out(text.size(), '\0');
    const int n = BIO_read(chain.get(), out.data(), static_cast<int>(out.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace Common
