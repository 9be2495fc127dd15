/*
 * Trims, checks, escapes and hashes text for the administration handlers, and builds their JSON
 * replies. Reply sets the caller's status and leaves the document to JsonError. JsonError and Dump
 * both serialize with the "replace" handler, because the library's default throws on text that is
 * not UTF-8, which stored names may contain.
 */
#include "processor/admin/ApiHelpers.h"

#include <openssl/evp.h>

#include <string>

#include <nlohmann/json.hpp>

#include "integration/PartnerText.h"

namespace Processor::AdminHelpers {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

std::string Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    // Empty or all-blank text ends here; the subtraction below needs both positions to exist.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    // For "  a b " first is 2 and last is 4, so 3 bytes remain: "a b".
    return std::string(text.substr(first, last - first + 1));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool IsValidEmail(std::string_view address) {
    if (address.empty() || address.size() > 254) return false;
    if (address.find_first_of("\r\n<>") != std::string_view::npos) return false;
    const size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    if (address.size() - at - 1 < 2) return false;
    return address.find('.', at + 2) != std::string_view::npos;
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity already written is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0x3F becomes "3f".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string PublicBaseUrl() { return Integration::PublicBaseUrl(); }

std::string JsonError(int result, std::string_view message) {
    const nlohmann::json doc = {{"result", result}, {"message", message}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Reply(int* status, int code, std::string_view message) {
    *status = code;
    return JsonError(code, message);
}

std::string Dump(const nlohmann::json& doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Processor::AdminHelpers
