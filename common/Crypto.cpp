#include "common/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cstdint>

namespace Common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each URL-safe character; -1 for every other byte.
constexpr std::array<int8_t, 256> MakeValues() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}
constexpr std::array<int8_t, 256> kValues = MakeValues();

// The same with the standard alphabet's "+" and "/" too.
constexpr std::array<int8_t, 256> MakeEitherValues() {
    std::array<int8_t, 256> values = MakeValues();
    values['+'] = 62;
    values['/'] = 63;
    return values;
}
constexpr std::array<int8_t, 256> kEitherValues = MakeEitherValues();

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes `text` with its padding already taken off: every byte must have a value in `values`
// and a partial last group must hold at least one whole byte. With `zeroLeftover`, the two or
// four bits a partial group leaves over must be zero.
std::optional<std::string> DecodeUnpadded(std::string_view text,
                                          const std::array<int8_t, 256>& values,
                                          bool zeroLeftover) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = values[static_cast<uint8_t>(c)];
        if (v < 0) return std::nullopt;
        bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    if (zeroLeftover && count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    // Padding, when present, must bring the text to a multiple of four and end it.
    if (const size_t fill = text.find('='); fill != std::string_view::npos) {
        const std::string_view pad = text.substr(fill);
        if (text.size() % 4 != 0 || pad.size() > 2 || pad.find_first_not_of('=') != pad.npos) {
            return std::nullopt;
        }
        text = text.substr(0, fill);
    }
    return DecodeUnpadded(text, kValues, /*zeroLeftover=*/true);
}

std::optional<std::string> Base64DecodeLenient(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text) {
        if (!IsAsciiSpace(c)) compact += c;
    }
    std::string_view rest = compact;
    if (rest.size() % 4 == 0) {
        for (int i = 0; i < 2 && !rest.empty() && rest.back() == '='; ++i) rest.remove_suffix(1);
    }
    return DecodeUnpadded(rest, kEitherValues, /*zeroLeftover=*/false);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    if (key.size() > static_cast<size_t>(INT_MAX)) return {};
    static const unsigned char kNoKey = 0;  // a valid pointer for an empty key
    const void* keyData = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
    static const unsigned char kNoData = 0;
    const auto* dataPtr =
        data.empty() ? &kNoData : reinterpret_cast<const unsigned char*>(data.data());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), dataPtr, data.size(), digest,
             &length) == nullptr ||
        length != 32) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Common
