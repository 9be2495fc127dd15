// Password recovery by mail: a single-use link with a random token, stored only as its digest;
// setting the new password ends every credential the user held before.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/AccessTokens.h"
#include "auth/PasswordHash.h"
#include "common/HTMLSymbolsScreener.h"
#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/admin/MailDeliveryLog.h"
#include "processor/core/TokenFloors.h"
#include "proto/JsonReader.h"

namespace Processor {
namespace {

constexpr int64_t kRequestsPerServer = 200;
constexpr int64_t kRequestsPerAddress = 3;
constexpr int64_t kTokensPerAccount = 3;
constexpr int64_t kMinTtlSec = 300;
constexpr int64_t kMaxTtlSec = 86400;
constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenText = 32, kMaxTokenText = 256;
constexpr size_t kMinPassword = 8, kMaxPassword = 128;

constexpr std::string_view kNeutral =
    R"({"message":"Если адрес зарегистрирован, письмо для восстановления будет отправлено","ok":true})";
constexpr std::string_view kBadLink = "Invalid or expired reset link";

using AdminHelpers::Reply;

// 32 random bytes in URL-safe Base64 without padding (43 characters); empty when the random
// generator fails.
std::string MakeToken() {
    std::array<unsigned char, kTokenBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    std::array<unsigned char, 4 * ((kTokenBytes + 2) / 3) + 1> text{};
    const int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
    std::string token(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
    while (!token.empty() && token.back() == '=') token.pop_back();
    std::replace(token.begin(), token.end(), '+', '-');
    std::replace(token.begin(), token.end(), '/', '_');
    return token;
}

int64_t TokenLifetime() {
    const int64_t ttl = Common::Read(Common::Settings::kMailResetTokenTtlSec);
    return std::clamp(ttl, kMinTtlSec, kMaxTtlSec);
}

struct ResetMail {
    std::string greeting;  // plain text
    std::string link;
    int64_t minutes = 0;
};

constexpr std::string_view kValidity =
    " минут и может быть использована один раз. Если вы не запрашивали восстановление, "
    "проигнорируйте письмо.";

std::string PlainPart(const ResetMail& m) {
    return m.greeting + "!\n\nДля установки нового пароля Meridvolta откройте ссылку:\n" + m.link +
           "\n\nСсылка действует " + std::to_string(m.minutes) + std::string(kValidity);
}

std::string HtmlPart(const ResetMail& m) {
    using AdminHelpers::HtmlEscape;
    return "<div style=\"font-family:Arial,sans-serif;line-height:1.5;color:#172033\"><h2>"
           "Восстановление доступа Meridvolta</h2><p>" +
           HtmlEscape(m.greeting) +
           "!</p><p>Нажмите кнопку, чтобы установить новый пароль:</p><p><a href=\"" +
           HtmlEscape(m.link) +
           "\" style=\"display:inline-block;padding:12px "
           "18px;background:#087f73;color:white;text-decoration:none;border-radius:8px\">"
           "Изменить пароль</a></p><p style=\"font-size:12px;color:#667085\">Ссылка действует " +
           std::to_string(m.minutes) + std::string(kValidity) + "</p></div>";
}

struct Account {
    int64_t id = 0;
    std::string name;  // plain text
};

// The live user whose address is `address` (lower case). Profile texts are stored escaped, so
// the address is compared in that form only: each account answers to exactly one spelling,
// the one its per-address limit counts, and an escaped spelling reaches nobody's account.
std::optional<Account> FindAccount(db::connection& conn, const std::string& address) {
    db::query q(conn);
    q.prepare(
        "select id, name from clients where deleted is null and lower(email) = lower(?) "
        "limit 1");
    db::bind(q, Common::HTML::Screen(address));
    std::optional<Account> found;
    if (q.step()) found = Account{q.get_int64(0), Common::HTML::Unscreen(q.get_string(1))};
    AdminDirectory::LogFailedRead("RequestPasswordReset", q.finish());
    if (found && found->id <= 0) found.reset();
    return found;
}

db::result StoreToken(db::connection& conn, const std::string& hash, int64_t userId,
                      const std::string& address, int64_t now, int64_t ttl) {
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r) {
        r = db::exec(conn,
                     "update password_reset_tokens set used_at = ? where client_id = ? and "
                     "used_at is null",
                     now, userId);
    }
    if (r) {
        r = db::exec(conn,
                     "insert into password_reset_tokens(token_hash, client_id, email, created_at, "
                     "expires_at, used_at) values (?, ?, ?, ?, ?, null)",
                     hash, userId, address, now, now + ttl);
    }
    if (r) r = tr.commit();
    return r;
}

// The user a live link belongs to; a token of a user deleted meanwhile counts as used.
db::scalar_result<int64_t> TokenOwner(db::connection& conn, const std::string& hash, int64_t now) {
    return db::scalar<int64_t>(conn,
                               "select t.client_id from password_reset_tokens t join clients c on "
                               "c.id = t.client_id where t.token_hash = ? and t.used_at is null "
                               "and t.expires_at >= ? and c.deleted is null",
                               hash, now);
}

// In one transaction: the link is checked again and used up with every other link of the user,
// the password replaced, access tokens issued up to now refused and refresh tokens deleted.
// `id` is the user, or 0 when the link was no longer live.
db::result ConsumeToken(db::connection& conn, const std::string& hash, int64_t now,
                        const std::string& password, int64_t& id) {
    id = 0;
    db::transaction tr(conn);
    db::result r = tr.start();
    if (!r) return r;
    const auto owner = TokenOwner(conn, hash, now);
    if (!owner) return owner.status();
    if (!owner.has_value() || *owner <= 0) return r;  // rolled back: nothing was written
    id = *owner;
    r = db::exec(conn, "update clients set password = ? where id = ? and deleted is null",
                 password, id);
    // The other links of the user are used up with this one.
    if (r) r = TokenFloors::EndIssuedTokens(conn, id, now);
    if (r) r = tr.commit();
    return r;
}

}  // namespace

std::string API::RequestPasswordReset(std::string_view body, int* status) {
    if (!processor_.IsMailEnabled())
        return Reply(status, 503, "Password recovery email is not configured");
    std::string address;
    nlohmann::json doc;
    if (Common::ParseJson(body, doc)) {
        if (const Proto::JsonObject* o = Proto::AsObject(doc)) Proto::Read(*o, "email", address);
    }
    address = AdminHelpers::Trim(address);
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!AdminHelpers::IsValidEmail(address)) return Reply(status, 400, "Invalid email");

    const int64_t now = Auth::NowSeconds();
    const int64_t since = now - MailDeliveryLog::kWindowSec;
    const std::string recipient = AdminHelpers::Sha256Hex(address);
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    MailDeliveryLog::Cleanup(conn, now);
    // Both limits count requests whether or not the address is known: a refusal tells nothing.
    if (MailDeliveryLog::Count(conn, 0, MailDeliveryLog::kPasswordReset, since) >=
            kRequestsPerServer ||
        MailDeliveryLog::Count(conn, 0, MailDeliveryLog::kPasswordReset, since, recipient) >=
            kRequestsPerAddress)
        return Reply(status, 429, "Password recovery limit exceeded");
    MailDeliveryLog::Record(conn, 0, recipient, MailDeliveryLog::kPasswordReset, now);

    const std::optional<Account> account = FindAccount(conn, address);
    if (!account) return std::string(kNeutral);
    // A second bound on the links one account gets. Only a known address can reach it, so it
    // answers like an address of nobody: a refusal here would tell that the address is known.
    const auto issued = db::scalar<int64_t>(
        conn, "select count(*) from password_reset_tokens where client_id = ? and created_at >= ?",
        account->id, since);
    if (issued.has_value() && *issued >= kTokensPerAccount) return std::string(kNeutral);

    const std::string token = MakeToken();
    auto error = Common::GetLogger(Common::kErrorLogger);
    if (token.empty()) {
        error->error("Password reset token generation failed");
        return std::string(kNeutral);
    }
    const std::string hash = AdminHelpers::Sha256Hex(token);
    const int64_t ttl = TokenLifetime();
    if (const db::result r = StoreToken(conn, hash, account->id, address, now, ttl); !r) {
        error->error("Password reset token was not stored (id: {0:d}): {1}", account->id,
                     r.message());
        return std::string(kNeutral);
    }

    const ResetMail mail{account->name.empty() ? "Здравствуйте" : "Здравствуйте, " + account->name,
                         AdminHelpers::PublicBaseUrl() + "/login?reset_token=" + token, ttl / 60};
    std::string queueError;
    if (!processor_.QueueEmail(address, "Восстановление доступа Meridvolta", PlainPart(mail),
                               HtmlPart(mail), queueError)) {
        // No usable token stays behind a mail that never left.
        const db::result dropped =
            db::exec(conn, "delete from password_reset_tokens where token_hash = ?", hash);
        AdminDirectory::LogFailedRead("RequestPasswordReset", dropped);
        error->warn("Password reset email queue failed: {}", queueError);
    }
    return std::string(kNeutral);
}

std::string API::ConfirmPasswordReset(std::string_view body, int* status, std::string_view peer) {
    nlohmann::json doc;
    const Proto::JsonObject* o = Common::ParseJson(body, doc) ? Proto::AsObject(doc) : nullptr;
    if (o == nullptr) return Reply(status, 400, "Bad request");
    std::string token, password;
    Proto::Read(*o, "token", token);
    Proto::Read(*o, "password", password);
    if (token.size() < kMinTokenText || token.size() > kMaxTokenText ||
        password.size() < kMinPassword || password.size() > kMaxPassword)
        return Reply(status, 400, kBadLink);

    const std::string hash = AdminHelpers::Sha256Hex(token);
    const int64_t now = Auth::NowSeconds();
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    // The slow hash is made only for a live link, and outside the write transaction.
    const auto owner = TokenOwner(conn, hash, now);
    if (!owner) {
        AdminDirectory::LogFailedRead("ConfirmPasswordReset", owner.status());
        return Reply(status, 500, "Password was not updated");
    }
    if (!owner.has_value() || *owner <= 0) {
        // A link that once was issued (used, expired, of a user deleted since) may come from
        // an old mail; one never issued is a guess.
        const auto issued =
            db::scalar<int>(conn, "select 1 from password_reset_tokens where token_hash = ?", hash);
        AdminDirectory::LogFailedRead("ConfirmPasswordReset", issued.status());
        if (issued && !issued.has_value()) {
            processor_.CountFailedSecret(peer, Security::InterfaceType::AdminPanel);
        }
        return Reply(status, 400, kBadLink);
    }
    const std::string stored = Auth::HashPassword(password);
    if (stored.empty()) return Reply(status, 500, "Password was not updated");

    int64_t id = 0;
    if (const db::result r = ConsumeToken(conn, hash, now, stored, id); !r) {
        Common::GetLogger(Common::kErrorLogger)
            ->error("API::ConfirmPasswordReset :: Password not updated (id: {0:d}): {1}", id,
                    r.message());
        return Reply(status, 500, "Password was not updated");
    }
    // Another confirmation of the same link got there first.
    if (id <= 0) return Reply(status, 400, kBadLink);

    // Every session of hers ends at once, a stale one too: its token opens nothing any more.
    processor_.EndUserSessions(id, now);
    Common::GetLogger(Common::kSystemLogger)
        ->info("API::ConfirmPasswordReset :: Password reset (id: {0:d})", id);
    return R"({"message":"Password updated","ok":true})";
}

}  // namespace Processor
