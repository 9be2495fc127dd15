#include "processor/logon/SessionTokens.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "auth/AccessTokens.h"
#include "common/Crypto.h"
#include "common/Hex.h"
#include "common/Random.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"

namespace Processor {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr size_t kRandomBytes = 16;
constexpr size_t kRandomChars = 2 * kRandomBytes;
static_assert(SessionTokens::kTokenChars == 2 * kRandomChars);
// What the MAC is over besides the random part: the key serves session tokens only, and this
// names what it signs.
constexpr std::string_view kMacLabel = "meridvolta-session-token:";

bool IsLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

constexpr std::string_view kReadKey = "select value from server_keys where name = ?";

}  // namespace

SessionTokens::SessionTokens(const std::string& mainDbPath, std::shared_ptr<spdlog::logger> error)
    : mainDbPath_(mainDbPath), error_(std::move(error)) {}

bool SessionTokens::Load() const { return !Key().empty(); }

std::string SessionTokens::Key() const {
    {
        const std::lock_guard lock(mutex_);
        if (!key_.empty()) return key_;
        // After a failure the database is left alone for a while: tokens presented meanwhile
        // neither reach it nor add a log line each.
        if (std::chrono::steady_clock::now() < retryAt_) return {};
    }
    const auto fail = [this] {
        const std::lock_guard lock(mutex_);
        retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
        return std::string();
    };
    // Read without the lock: two first uses at once both read, or both try to store a key of
    // their own, of which the first stays and both read that one.
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    auto stored = db::scalar<std::string>(conn, kReadKey, kKeyName);
    if (stored && !stored.has_value()) {
        const db::result r = db::exec(conn,
                                      "insert into server_keys (name, value, created_at) values "
                                      "(?, ?, ?) on conflict (name) do nothing",
                                      kKeyName, Common::RandomHex(kKeyBytes), Auth::NowSeconds());
        if (!r) {
            error_->error("SessionTokens :: The session-token key could not be stored: {0}",
                          r.message());
            return fail();
        }
        stored = db::scalar<std::string>(conn, kReadKey, kKeyName);
    }
    if (!stored) {
        error_->error("SessionTokens :: The session-token key could not be read: {0}",
                      stored.status().message());
        return fail();
    }
    // Only a key of the form this server draws is used; any other row is left for an
    // administrator to remove (a new key is then drawn).
    if (!stored.has_value() || (*stored).size() != 2 * kKeyBytes || !IsLowerHex(*stored)) {
        error_->error("SessionTokens :: The stored session-token key is not of the expected form");
        return fail();
    }
    const std::lock_guard lock(mutex_);
    key_ = *stored;
    return key_;
}

std::string SessionTokens::Mac(const std::string& key, std::string_view randomPart) const {
    std::string input(kMacLabel);
    input.append(randomPart);
    const std::string mac = Common::HmacSha256(key, input);
    if (mac.size() < kRandomBytes) return {};
    return Common::HexLower(std::string_view(mac).substr(0, kRandomBytes));
}

std::string SessionTokens::Make() const {
    const std::string key = Key();
    if (key.empty()) return {};
    std::string token = Common::RandomHex(kRandomBytes);
    const std::string mac = Mac(key, token);
    if (mac.empty()) return {};
    return token + mac;
}

SessionTokens::Origin SessionTokens::Check(std::string_view token) const {
    // The form first, which needs no key: only the digits this server writes can be its own.
    if (token.size() == kEarlierTokenChars && IsLowerHex(token)) return Origin::Earlier;
    if (token.size() != kTokenChars || !IsLowerHex(token)) return Origin::Foreign;
    const std::string key = Key();
    if (key.empty()) return Origin::Unknown;
    const std::string expected = Mac(key, token.substr(0, kRandomChars));
    if (expected.empty()) return Origin::Unknown;
    return Common::ConstantTimeEqual(expected, token.substr(kRandomChars)) ? Origin::Issued
                                                                           : Origin::Foreign;
}

}  // namespace Processor
