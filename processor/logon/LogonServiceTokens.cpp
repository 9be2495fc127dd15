// Access tokens for service accounts (worker nodes, partner systems).
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <set>

#include "auth/AccessTokens.h"
#include "common/JsonParse.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "processor/logon/Logon.h"
#include "processor/registry/Client.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

// Longest scope name accepted, in bytes; ParseAccountScopes drops longer ones and keeps the rest
// of the list.
constexpr size_t kMaxScopeBytes = 128;

// The scopes an account's own scopes imply for the server's checks.
struct ScopeAlias {
    // The scope that must be among the account's own for `adds` to be granted as well.
    std::string_view has;
    std::vector<std::string_view> adds;
};
// Additions join the account's scope and do not replace it: "storage:write" yields itself plus
// kScopeApi and kScopeBlob. An entry added here widens the tokens of every account that holds its
// scope.
const ScopeAlias kScopeAliases[] = {
    {"conference:join", {Auth::kScopeControl}},
    {"chat:write", {Auth::kScopeControl}},
    {"media:render", {Auth::kScopeControl, Auth::kScopeMedia}},
    {"storage:write", {Auth::kScopeApi, Auth::kScopeBlob}},
};

// Text that is not a JSON array gives an empty set, which IssueServiceAccessTokenForClient
// refuses. Unusable elements are skipped one by one: ["chat:write", 5, ""] gives "chat:write" and
// kScopeControl.
std::set<std::string> ParseAccountScopes(const std::string& text) {
    std::set<std::string> scopes;
    nlohmann::json j;
    Common::ParseJson(text, j);  // null when refused
    if (!j.is_array()) return scopes;
    for (const auto& e : j) {
        if (!e.is_string()) continue;
        const auto& s = e.get_ref<const std::string&>();
        if (!s.empty() && s.size() <= kMaxScopeBytes) scopes.insert(s);
    }
    // Collected apart from `scopes`, so the aliases are matched against the account's own scopes
    // only and one alias cannot trigger another, whatever the order of the table.
    std::set<std::string> added;
    for (const ScopeAlias& alias : kScopeAliases) {
        if (scopes.count(std::string(alias.has)) == 0) continue;
        for (auto a : alias.adds) added.emplace(a);
    }
    scopes.insert(added.begin(), added.end());
    return scopes;
}

}  // namespace

// On false, `error` holds the reason and `token` is empty; on true it is the other way round. The
// caller must have settled that the account is enabled and unexpired, as this method checks just
// the secret, the user and that there are scopes.
bool Logon::IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                             const std::vector<std::string>& scopes,
                                             std::string& token, std::string& error) const {
    token.clear();
    error.clear();
    if (GetJwtSecret().empty()) {
        error = "JWT secret is not configured";
        return false;
    }
    const Client user = users_.GetClient(static_cast<int64_t>(clientId));
    if (user.id == -1) {
        error = "service account user does not exist";
        return false;
    }
    if (scopes.empty()) {
        error = "service account scopes are not configured";
        return false;
    }
    token = MakeServiceAccessToken(user, account, scopes);
    if (token.empty()) {
        error = "access token was not issued";
        return false;
    }
    return true;
}

// Looks the account up by name, expands its scopes and leaves the token itself to
// IssueServiceAccessTokenForClient.
bool Logon::IssueServiceAccessToken(std::string_view account, std::string& token,
                                    std::string& error) const {
    token.clear();
    error.clear();
    if (GetJwtSecret().empty()) {
        error = "JWT secret is not configured";
        return false;
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    int64_t clientId = -1;
    std::vector<std::string> scopes;
    {
        // The inner block ends the query's life before the same connection is used for the update
        // of last_used_at.
        db::query q(conn);
        // A null expires_at means no expiry. Null scopes read as '[]', so such an account is found
        // and then refused for having no scopes, not reported as unconfigured.
        q.prepare(
            "select client_id, coalesce(scopes, '[]') from service_accounts where name = ? and "
            "enabled != 0 and (expires_at is null or expires_at > ?)");
        db::bind(q, account, Auth::NowSeconds());
        const bool found = q.step();
        if (found) {
            clientId = q.get_int64(0);
            const auto set = ParseAccountScopes(q.get_string(1));
            // The set hands the scopes over sorted and without duplicates.
            scopes.assign(set.begin(), set.end());
        }
        // step() returning false can mean no row or a failed read. finish() tells them apart, so
        // it is tested before `found`; otherwise a database error would be reported as a missing
        // account.
        if (const db::result r = q.finish(); !r) {
            error_->error("IssueServiceAccessToken :: Service accounts could not be read: {0}",
                          r.message());
            error = "service accounts could not be read";
            return false;
        }
        if (!found) {
            error = "service account is not configured";
            return false;
        }
    }
    if (!IssueServiceAccessTokenForClient(static_cast<long>(clientId), account, scopes, token,
                                          error)) {
        return false;
    }
    // Bookkeeping only: the token is valid either way, and a failure is logged.
    if (const db::result r =
            db::exec(conn, "update service_accounts set last_used_at = ? where name = ?",
                     Auth::NowSeconds(), account);
        !r) {
        error_->error("IssueServiceAccessToken :: last_used_at was not stored (id: {0:d}): {1}",
                      clientId, r.message());
    }
    return true;
}

}  // namespace Processor
