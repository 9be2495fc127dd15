// Refresh tokens (stored only as a keyed hash, single use) and token logout.
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Random.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/logon/AccessTokens.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/Processor.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

constexpr int kSqliteOk = 0;
constexpr int kSqliteDone = 101;
// A refresh token lives at least this many seconds, however low the setting is.
constexpr int64_t kMinLifetime = 60;
// Seconds that a revoked row is kept after its revocation before IssueRefreshToken deletes it.
constexpr int64_t kRevokedRowKeep = 86400;

// The configured lifetime raised to the minimum: a setting of 10, 0 or -5 gives 60, so a new row
// is never already expired when it is written.
int64_t RefreshTtl() {
    return std::max<int64_t>(Common::Read(Common::Settings::kRefreshTtlSec), kMinLifetime);
}

// The same code goes to the caller through status, which may be null, and into the body as
// "result", so the two cannot differ. Invalid UTF-8 in a member is replaced, since the default
// handler of dump would throw.
std::string Reply(int code, nlohmann::json members, int* status) {
    if (status) *status = code;
    members["result"] = code;
    return members.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Message(int code, const char* message, int* status) {
    return Reply(code, {{"message", message}}, status);
}

std::string AccountNotFound(int* status) {
    return Reply(404, {{"code", "account_not_found"}, {"message", "Account not found"}}, status);
}

// Runs a statement that returns no rows; true when it completed.
bool Exec(db::query& q) {
    q.step();
    // The outcome comes from reset, not from step: step tells whether there is a row, which these
    // statements do not have.
    return q.reset() == kSqliteOk;
}

// Writes through the caller's connection, so the row belongs to the caller's open transaction and
// lasts only once that is committed.
bool InsertRefreshRow(db::connection& conn, const std::string& hash, int64_t userId, int64_t now) {
    db::query q(conn);
    if (q.prepare("insert into refresh_tokens (token_hash, client_id, issued_at, expires_at) "
                  "values (?, ?, ?, ?)") != kSqliteOk) {
        return false;
    }
    // Parameter indexes of this wrapper start at 0, so 0 is the first question mark.
    q.set(0, hash);
    q.set(1, userId);
    q.set(2, now);
    // With now 1000 and a lifetime of 60 the row holds 1060. Lookups ask for expires_at > now, so
    // the token works through 1059 and is refused at 1060.
    q.set(3, now + RefreshTtl());
    return Exec(q);
}

// The user id of a usable refresh row, or -1.
int64_t FindUsableRefreshRow(db::connection& conn, const std::string& hash, int64_t now) {
    db::query q(conn);
    if (q.prepare("select client_id from refresh_tokens where token_hash = ? and revoked_at is "
                  "null and expires_at > ?") != kSqliteOk) {
        // A query that cannot be prepared looks the same as an unknown token, so a database
        // failure refuses the token.
        return -1;
    }
    q.set(0, hash);
    q.set(1, now);
    if (!q.step()) return -1;
    return q.get_int64(0);
}

// An absent member gives an empty text, which callers treat as not supplied. A member that is
// present but null is not absent: it raises like a number would.
std::string MemberText(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end()) return {};
    return it->get<std::string>();  // another JSON type raises to the caller
}

}  // namespace

// The hash is keyed with the secret that also signs access tokens. Changing that secret therefore
// makes every stored refresh row unfindable. The result is empty without a secret or a token, and
// callers must test for that before using it as a lookup key.
std::string Processor::HashRefreshToken(std::string_view token) const {
    const std::string secret = GetJwtSecret();
    if (secret.empty() || token.empty()) return {};
    return Base64UrlEncode(HmacSha256(secret, token));
}

// Returns the plain token, which exists only in this result, or an empty text when any step that
// matters failed. Pruning old rows, adding the new one and the commit share one transaction.
std::string Processor::IssueRefreshToken(const Client& client) {
    // An id of -1 marks a client that was not found.
    if (GetJwtSecret().empty() || client.id == -1) return {};
    std::string token = Common::RandomHex(32);
    const std::string hash = HashRefreshToken(token);
    if (hash.empty()) return {};
    const int64_t now = NowSeconds();

    db::connection conn(db::dbms::sqlite, MainDbPath());
    if (!conn.is_ok()) return {};
    db::transaction tr(conn);
    if (tr.start() != kSqliteOk) return {};
    {
        db::query prune(conn);
        prune.prepare(
            "delete from refresh_tokens where expires_at <= ? or (revoked_at is not null and "
            "revoked_at < ?)");
        // Expired rows go at once, revoked or not. With now 1000000, a row revoked before 913600
        // goes too, even if its expiry is still ahead.
        prune.set(0, now);
        prune.set(1, now - kRevokedRowKeep);
        Exec(prune);  // pruning is housekeeping; the new row is what matters
    }
    // A token that is not stored would never work: hand out none instead.
    if (!InsertRefreshRow(conn, hash, client.id, now)) return {};
    // The token is handed out only after the commit, so a caller never holds one whose row was not
    // kept.
    if (tr.commit() != kSqliteOk) return {};
    return token;
}

// Exchanges a refresh token for a new access token and a new refresh token. Spending the old row
// and inserting its successor are committed together, and the failure answers in between return
// before that commit.
std::string Processor::RefreshAccessToken(std::string_view requestBody, int* status) {
    nlohmann::json body;
    Common::ParseJson(requestBody, body);  // null when refused
    if (!body.is_object()) return Message(400, "Invalid JSON", status);
    std::string login, hash;
    try {
        // The login takes no part in the exchange; it only chooses between 404 and 401 at the end.
        login = MemberText(body, "login");
        hash = HashRefreshToken(MemberText(body, "refresh_token"));
    } catch (const nlohmann::json::exception&) {
        return Message(400, "Invalid JSON", status);  // a member that is not a text
    }

    if (!hash.empty()) {
        // One reading of the clock serves the lookup, the update and the new row, so a token
        // cannot expire between these steps.
        const int64_t now = NowSeconds();
        db::connection conn(db::dbms::sqlite, MainDbPath());
        db::transaction tr(conn);
        if (conn.is_ok() && tr.start() == kSqliteOk) {
            const int64_t userId = FindUsableRefreshRow(conn, hash, now);
            if (userId != -1) {
                db::query consume(conn);
                // The conditions of the lookup are repeated here so that the update itself
                // decides: of two requests with the same token, only one can still find revoked_at
                // null.
                consume.prepare(
                    "update refresh_tokens set revoked_at = ? where token_hash = ? and revoked_at "
                    "is null and expires_at > ?");
                consume.set(0, now);
                consume.set(1, hash);
                consume.set(2, now);
                if (!Exec(consume)) return Message(401, "Unauthorized", status);
                db::query changes(conn);
                // changes() counts the rows of the latest write on this connection, so no other
                // write may come between the update and this query. A count of 0 means that the
                // token was already spent.
                changes.prepare("select changes()");
                if (!changes.step() || changes.get_int64(0) != 1) {
                    return Message(401, "Unauthorized", status);
                }
                changes.close();

                // The user is loaded anew, so an account removed since the token was issued gets
                // no new tokens.
                const Client user = users_->GetClient(userId);
                if (user.id == -1) return AccountNotFound(status);
                const std::string access = MakeAccessToken(user);
                if (access.empty()) return Message(500, "Access token was not issued", status);
                std::string fresh = Common::RandomHex(32);
                const std::string freshHash = HashRefreshToken(fresh);
                if (freshHash.empty() || !InsertRefreshRow(conn, freshHash, user.id, now) ||
                    tr.commit() != kSqliteOk) {
                    return Message(500, "Refresh token was not issued", status);
                }
                // Both expiry members are lifetimes in seconds, not points in time.
                return Reply(200,
                             {{"access_token", access},
                              {"refresh_token", fresh},
                              {"expires_in", AccessTokenTtl()},
                              {"refresh_expires_in", RefreshTtl()},
                              {"token_type", "Bearer"}},
                             status);
            }
        }
    }
    // Reached when the refresh token was missing or unusable, or the transaction could not start.
    if (!login.empty() && users_->GetClient(std::string_view(login)).id == -1) {
        return AccountNotFound(status);
    }
    return Message(401, "Unauthorized", status);
}

// Ends the access token, the refresh token or both. At least one must identify the user, and when
// both do they must agree. The checks come first and the writes follow in one transaction.
std::string Processor::LogoutAccessToken(std::string_view accessToken, std::string_view requestBody,
                                         int* status) {
    // An empty request body is allowed and counts as an object without members; the access token
    // must then identify the user.
    nlohmann::json body = nlohmann::json::object();
    if (!requestBody.empty()) {
        Common::ParseJson(requestBody, body);
        if (!body.is_object()) return Message(400, "Invalid JSON", status);
    }
    std::string hash;
    try {
        hash = HashRefreshToken(MemberText(body, "refresh_token"));
    } catch (const nlohmann::json::exception&) {
        return Message(400, "Invalid JSON", status);  // a member that is not a text
    }
    const int64_t now = NowSeconds();

    Client user;
    std::string tokenId;
    int64_t expiry = 0;
    // The token's id and expiry are fetched along with the user, because the revocation row needs
    // them.
    bool fromAccess = TryGetClientByAccessToken(accessToken, user, kScopeApi, &tokenId, &expiry);
    if (!fromAccess) {
        // With tokenId empty, the insert into jwt_revoked below is skipped: a token found through
        // clients_ has no such id.
        tokenId.clear();
        user = Client{};
        // A token of three pieces that failed verification is not tried as another kind of token.
        if (SplitJwt(accessToken).size() != 3) {
            user = clients_->GetClientByAccessToken(accessToken);
            fromAccess = user.id != -1;
        }
    }

    db::connection conn(db::dbms::sqlite, MainDbPath());
    if (!hash.empty()) {
        const int64_t c = FindUsableRefreshRow(conn, hash, now);
        if (c != -1) {
            if (!fromAccess) {
                if (c < 1) return Message(401, "Unauthorized", status);
                user = users_->GetClient(c);
                if (user.id == -1) return Message(401, "Unauthorized", status);
            } else if (c >= 1 && c != user.id) {
                return Message(401, "Unauthorized", status);
            }
        } else if (!fromAccess) {
            return Message(401, "Unauthorized", status);
        }
    } else if (!fromAccess) {
        return Message(401, "Unauthorized", status);
    }

    // Logout answers OK only when the revocation is really written.
    db::transaction tr(conn);
    bool written = conn.is_ok() && tr.start() == kSqliteOk;
    if (written && !tokenId.empty()) {
        db::query q(conn);
        // With "or ignore", a token id that conflicts with a row already there is no error, so a
        // repeated logout can still succeed.
        written = q.prepare(
                      "insert or ignore into jwt_revoked (jti, client_id, expires_at, "
                      "revoked_at, reason) values (?, ?, ?, ?, 'logout')") == kSqliteOk;
        q.set(0, tokenId);
        q.set(1, user.id);
        // The row carries the token's own expiry: after that time verification refuses the token
        // for its age, and the row is no longer needed.
        q.set(2, expiry);
        q.set(3, now);
        written = written && Exec(q);
    }
    if (written && !hash.empty()) {
        db::query q(conn);
        // Matching no row still counts as written: a valid access token is enough, even if the
        // refresh token was already spent.
        written = q.prepare(
                      "update refresh_tokens set revoked_at = ? where token_hash = ? and "
                      "client_id = ? and revoked_at is null") == kSqliteOk;
        q.set(0, now);
        q.set(1, hash);
        q.set(2, user.id);
        written = written && Exec(q);
    }
    if (written) {
        db::query purge(conn);
        // Deletes just the rows that the revocation check ignores, which asks for expires_at >
        // now. Rows with a null expiry stay in force and are kept.
        purge.prepare("delete from jwt_revoked where expires_at is not null and expires_at <= ?");
        purge.set(0, now);
        Exec(purge);  // housekeeping only
    }
    if (!written || tr.commit() != kSqliteOk) {
        return Message(500, "Revocation was not written", status);
    }
    return Message(200, "OK", status);
}

}  // namespace Processor
