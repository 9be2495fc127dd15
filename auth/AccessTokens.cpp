/*
 * Supplies the clock, lifetime, encoding, signing, splitting and comparison steps for signed
 * tokens. The functions keep no state of their own; where a shared helper reports failure by an
 * empty result, the wrapper here throws instead.
 */
#include "auth/AccessTokens.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/Crypto.h"
#include "common/Settings.h"

namespace Auth {

namespace {

constexpr int64_t kMinLifetime = 60;

}  // namespace

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t AccessTokenTtl() {
    // The floor covers zero and negative settings too: 0 or 30 gives 60, while 3600 stays 3600.
    return std::max<int64_t>(Common::Read(Common::Settings::kJwtTtlSec), kMinLifetime);
}

std::string Base64UrlEncode(std::string_view bytes) { return Common::Base64UrlEncode(bytes); }

std::string Base64UrlDecode(std::string_view text) {
    auto bytes = Common::Base64UrlDecode(text);
    if (!bytes) throw std::runtime_error("invalid base64url text");
    return std::move(*bytes);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    std::string mac = Common::HmacSha256(key, data);
    // Empty can stand for failure because a real MAC has 32 bytes even for empty data.
    if (mac.empty()) throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

std::vector<std::string> SplitJwt(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            // The text after the last dot is a piece even when empty: "a.b." gives "a", "b" and
            // "".
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool SecretsEqual(std::string_view a, std::string_view b) {
    return Common::ConstantTimeEqual(a, b);
}

}  // namespace Auth
