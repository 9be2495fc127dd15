// Refresh tokens (stored only as a keyed hash, single use) and token logout.
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "auth/AccessTokens.h"
#include "common/JsonParse.h"
#include "common/Random.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/logon/Logon.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

// Floor in seconds for the configured refresh lifetime: a setting of 10, 0 or a negative number
// gives 60, while 3600 stays 3600.
constexpr int64_t kMinLifetime = 60;
// Seconds a consumed or revoked row stays in the table before IssueRefreshToken prunes it. With
// now at 200000, rows revoked before 113600 go, unless their expiry removed them earlier.
constexpr int64_t kRevokedRowKeep = 86400;

int64_t RefreshTtl() {
    return std::max<int64_t>(Common::Read(Common::Settings::kRefreshTtlSec), kMinLifetime);
}

// Writes the code twice, to the caller's status and as "result" in the body, so the two cannot
// differ. A null status is allowed. Text that is not valid UTF-8 is replaced while dumping, since
// the default handler would throw.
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

// Unconditional insert. With now at 1000 and a lifetime of 60 the row expires at 1060;
// FindUsableRefreshRow wants expires_at > now, so at 1060 itself the token is already refused.
db::result InsertRefreshRow(db::connection& conn, const std::string& hash, int64_t userId,
                            int64_t now) {
    return db::exec(conn,
                    "insert into refresh_tokens (token_hash, client_id, issued_at, expires_at) "
                    "values (?, ?, ?, ?)",
                    hash, userId, now, now + RefreshTtl());
}

// The row of a logon's refresh token, written only while the user is live and his stored
// password is the hash the logon checked; `stored` tells whether it was.
db::result InsertHeldRefreshRow(db::connection& conn, const std::string& hash, int64_t userId,
                                int64_t now, std::string_view heldHash, bool& stored) {
    // Cleared first, so that the error returns below leave it false too.
    stored = false;
    // Check and insert are one statement, so a password change or a deletion cannot slip in
    // between them. When the clients row does not match, the select yields nothing and the insert
    // succeeds with zero rows.
    db::result r = db::exec(conn,
                            "insert into refresh_tokens (token_hash, client_id, issued_at, "
                            "expires_at) select ?, id, ?, ? from clients where id = ? and deleted "
                            "is null and password = ?",
                            hash, now, now + RefreshTtl(), userId, heldHash);
    if (!r) return r;
    // changes() reports on the latest write of this connection, so it has to be read before
    // another statement writes through conn.
    const auto changes = db::scalar<int64_t>(conn, "select changes()");
    if (!changes) return changes.status();
    // Zero rows is not an error: the result stays good and `stored` alone tells the caller that
    // the password no longer matches.
    stored = changes.has_value() && *changes == 1;
    return r;
}

// The user id of a usable refresh row; no value when there is none.
db::scalar_result<int64_t> FindUsableRefreshRow(db::connection& conn, const std::string& hash,
                                                int64_t now) {
    // The result has three states that callers must keep apart: false for a failed read, true
    // without a value for no usable row, true with the user id otherwise. Looking the row up does
    // not consume it.
    return db::scalar<int64_t>(conn,
                               "select client_id from refresh_tokens where token_hash = ? and "
                               "revoked_at is null and expires_at > ?",
                               hash, now);
}

// A missing member reads as empty text, which HashRefreshToken turns into an empty hash, meaning
// "no token given". A member that is present but null or a number throws instead, and callers
// answer 400.
std::string MemberText(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end()) return {};
    return it->get<std::string>();  // another JSON type raises to the caller
}

}  // namespace

// The same token and secret give the same hash, which is what lets a row be found by token_hash.
// Changing the secret therefore orphans the rows stored before. An empty result means no secret or
// no token, and callers must test for it before querying.
std::string Logon::HashRefreshToken(std::string_view token) const {
    const std::string secret = GetJwtSecret();
    if (secret.empty() || token.empty()) return {};
    return Auth::Base64UrlEncode(Auth::HmacSha256(secret, token));
}

// Returns the clear token, of which the table keeps just the hash, or empty text when none could
// be issued. A non-empty heldHash ties the insert to the password hash the logon checked; an empty
// one inserts without that condition.
std::string Logon::IssueRefreshToken(const Client& client, std::string_view heldHash) {
    if (GetJwtSecret().empty() || client.id == -1) return {};
    std::string token = Common::RandomHex(32);
    const std::string hash = HashRefreshToken(token);
    // The secret is read again inside HashRefreshToken, so the earlier test does not cover this
    // call.
    if (hash.empty()) return {};
    const int64_t now = Auth::NowSeconds();

    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    db::transaction tr(conn);
    // One result is carried through connection, start, insert and commit: the first failure skips
    // the later steps and is the one logged.
    db::result r = conn.status();
    // Starts true because the unconditional insert does not set it; InsertHeldRefreshRow alone can
    // turn it false.
    bool held = true;
    if (r) r = tr.start();
    if (r) {
        // Pruning is housekeeping: its failure is logged, and the new row is what matters.
        const db::result pruned = db::exec(conn,
                                           "delete from refresh_tokens where expires_at <= ? or "
                                           "(revoked_at is not null and revoked_at < ?)",
                                           now, now - kRevokedRowKeep);
        if (!pruned) {
            error_->error(
                "IssueRefreshToken :: Old refresh tokens were not pruned (id: {0:d}): {1}",
                client.id, pruned.message());
        }
        if (heldHash.empty()) {
            r = InsertRefreshRow(conn, hash, client.id, now);
        } else {
            r = InsertHeldRefreshRow(conn, hash, client.id, now, heldHash, held);
        }
    }
    // Also commits when the held insert wrote no row, so the pruning done above is kept.
    if (r) r = tr.commit();
    // A token that is not stored would never work: hand out none instead.
    if (!r) {
        error_->error("IssueRefreshToken :: Refresh token was not stored (id: {0:d}): {1}",
                      client.id, r.message());
        return {};
    }
    if (!held) return {};  // the credential the logon checked has ended meanwhile
    return token;
}

// Exchanges a refresh token for a new access token and a new refresh token. Finding the old row,
// revoking it and inserting its successor share one transaction, and every failure returns before
// the commit, so the old token is not spent without a replacement being stored. A second request
// with the same token finds revoked_at set and gets 401.
std::string Logon::RefreshAccessToken(std::string_view requestBody, int* status) {
    nlohmann::json body;
    Common::ParseJson(requestBody, body);  // null when refused
    if (!body.is_object()) return Message(400, "Invalid JSON", status);
    std::string hash;
    try {
        // "login" is read for its type only: a token that is not usable answers the same
        // whatever login comes with it.
        (void)MemberText(body, "login");
        hash = HashRefreshToken(MemberText(body, "refresh_token"));
    } catch (const nlohmann::json::exception&) {
        return Message(400, "Invalid JSON", status);  // a member that is not a text
    }

    if (!hash.empty()) {
        const int64_t now = Auth::NowSeconds();
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        db::transaction tr(conn);
        db::result r = conn.status();
        if (r) r = tr.start();
        // A connection or start that failed is passed on as a failed lookup, so the one test below
        // covers all three.
        const db::scalar_result<int64_t> found =
            r ? FindUsableRefreshRow(conn, hash, now) : db::scalar_result<int64_t>(r);
        if (!found) {
            error_->error("RefreshAccessToken :: Refresh tokens could not be read: {0}",
                          found.status().message());
            return Message(500, "Refresh token could not be checked", status);
        }
        if (found.has_value()) {
            const int64_t userId = *found;
            // Repeats the conditions of the lookup, so the row count below proves that this
            // request is the one that consumed the token.
            r = db::exec(conn,
                         "update refresh_tokens set revoked_at = ? where token_hash = ? and "
                         "revoked_at is null and expires_at > ?",
                         now, hash, now);
            if (!r) {
                error_->error(
                    "RefreshAccessToken :: Refresh token was not consumed (id: {0:d}): {1}", userId,
                    r.message());
                return Message(500, "Refresh token could not be checked", status);
            }
            // Always one row: the write lock has been held since the row was found.
            const auto changes = db::scalar<int64_t>(conn, "select changes()");
            if (!changes) return Message(500, "Refresh token could not be checked", status);
            if (!changes.has_value() || *changes != 1) {
                return Message(401, "Unauthorized", status);
            }

            // The row proves just that the token was issued to this id; the account may be gone
            // from the user list since, in which case no tokens are made.
            const Client user = users_.GetClient(userId);
            if (user.id == -1) return AccountNotFound(status);
            const std::string access = MakeAccessToken(user);
            if (access.empty()) return Message(500, "Access token was not issued", status);
            std::string fresh = Common::RandomHex(32);
            const std::string freshHash = HashRefreshToken(fresh);
            // A missing hash is turned into a failed result, so it takes the same logged path as a
            // failed insert or commit and no row with an empty hash is written.
            r = freshHash.empty() ? db::result(-1, "no hash could be made")
                                  : InsertRefreshRow(conn, freshHash, user.id, now);
            if (r) r = tr.commit();
            if (!r) {
                error_->error("RefreshAccessToken :: Refresh token was not stored (id: {0:d}): {1}",
                              user.id, r.message());
                return Message(500, "Refresh token was not issued", status);
            }
            // Built after the commit, so the client does not receive a refresh token whose row
            // failed to be stored.
            return Reply(200,
                         {{"access_token", access},
                          {"refresh_token", fresh},
                          {"expires_in", Auth::AccessTokenTtl()},
                          {"refresh_expires_in", RefreshTtl()},
                          {"token_type", "Bearer"}},
                         status);
        }
    }
    // No usable token: one answer, whatever login the request names, so that it tells nobody
    // which logins exist.
    return Message(401, "Unauthorized", status);
}

// First settles who is logging out, by the access token or else by the refresh token, then writes
// the revocations in one transaction. If both tokens are given they must belong to the same user.
std::string Logon::LogoutAccessToken(std::string_view accessToken, std::string_view requestBody,
                                     int* status) {
    // An empty request body counts as an object without members, that is, no refresh token. A body
    // that is present must parse to an object.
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
    const int64_t now = Auth::NowSeconds();

    Client user;
    std::string tokenId;
    int64_t expiry = 0;
    const CredentialCheck check =
        CheckAccessToken(accessToken, user, Auth::kScopeApi, &tokenId, &expiry);
    // A check that could not be made is answered with 500, not 401, and must not fall through to
    // the other ways of identifying the user.
    if (check == CredentialCheck::Unavailable) {
        return Message(500, "Access token could not be checked", status);
    }
    bool fromAccess = check == CredentialCheck::Valid;
    if (!fromAccess) {
        // The refused check may have filled these in; clearing them keeps its token id and user
        // out of the statements below.
        tokenId.clear();
        user = Client{};
        // A JWT has three parts. One that was refused above is not tried again as an opaque token;
        // text of another shape is looked up by its holder.
        if (Auth::SplitJwt(accessToken).size() != 3) {
            CredentialCheck held = CredentialCheck::Invalid;
            user = OpaqueTokenHolder(accessToken, held);
            if (held == CredentialCheck::Unavailable) {
                return Message(500, "Access token could not be checked", status);
            }
            fromAccess = held == CredentialCheck::Valid;
        }
    }

    db::connection conn(db::dbms::sqlite, mainDbPath_);
    if (!hash.empty()) {
        const db::scalar_result<int64_t> found = FindUsableRefreshRow(conn, hash, now);
        if (!found) {
            error_->error("LogoutAccessToken :: Refresh tokens could not be read: {0}",
                          found.status().message());
            return Message(500, "Refresh token could not be checked", status);
        }
        if (found.has_value()) {
            const int64_t c = *found;
            // Without an accepted access token the refresh token alone names the user, so its row
            // must lead to an existing account.
            if (!fromAccess) {
                if (c < 1) return Message(401, "Unauthorized", status);
                user = users_.GetClient(c);
                if (user.id == -1) return Message(401, "Unauthorized", status);
            } else if (c >= 1 && c != user.id) {
                // The tokens name different users: an access token of user 7 with a refresh row of
                // user 9 is refused before anything is written.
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
    db::result r = tr.start();
    // tokenId is set only by an accepted access token from CheckAccessToken; logons identified in
    // another way have no jti to record.
    if (r && !tokenId.empty()) {
        // "or ignore" lets a jti that is already recorded pass without failing the logout. The
        // token's own expiry is stored so that the purge below can drop the row once the token has
        // run out.
        r = db::exec(conn,
                     "insert or ignore into jwt_revoked (jti, client_id, expires_at, revoked_at, "
                     "reason) values (?, ?, ?, ?, 'logout')",
                     tokenId, user.id, expiry, now);
    }
    if (r && !hash.empty()) {
        // Limited to the user settled above. A row that is already revoked keeps its first
        // revoked_at, and matching no row is not an error.
        r = db::exec(conn,
                     "update refresh_tokens set revoked_at = ? where token_hash = ? and "
                     "client_id = ? and revoked_at is null",
                     now, hash, user.id);
    }
    if (r) {
        // Housekeeping: its failure is logged and does not undo the revocation.
        const db::result purged = db::exec(
            conn, "delete from jwt_revoked where expires_at is not null and expires_at <= ?", now);
        if (!purged) {
            error_->error(
                "LogoutAccessToken :: Expired revocations were not purged (id: {0:d}): "
                "{1}",
                user.id, purged.message());
        }
        r = tr.commit();
    }
    // Covers start, both revocation statements and the commit, so a failure in any of them answers
    // 500.
    if (!r) {
        error_->error("LogoutAccessToken :: Revocation was not written (id: {0:d}): {1}", user.id,
                      r.message());
        return Message(500, "Revocation was not written", status);
    }
    return Message(200, "OK", status);
}

}  // namespace Processor
