// Signed access tokens: making, verifying and the identity behind a token.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/AccessTokens.h"
#include "common/JsonParse.h"
#include "common/Random.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/logon/SessionTokens.h"
#include "processor/core/TokenFloors.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

// MakeServiceAccessToken leaves out a scope longer than this without failing the token.
constexpr size_t kMaxScopeBytes = 128;
// CheckAccessToken refuses a token whose jti is longer than this, before the jti reaches the
// revocation query.
constexpr size_t kMaxJtiBytes = 128;
// Seconds by which a token's iat may lie ahead of this clock. With the clock at 1000, an iat of
// 1060 passes and 1061 is refused.
constexpr int64_t kIssuedAtLeeway = 60;
// Compact, keys in ascending order (the library's object is ordered); invalid UTF-8 in a
// login or name becomes U+FFFD rather than failing the logon.
std::string Dump(const nlohmann::json& j) {
    // The -1 asks for no indentation or line breaks, and false leaves non-ASCII text as UTF-8
    // instead of escaping it.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes whole numbers only: a float, string or boolean is refused and leaves out untouched. The
// parser stores non-negative numbers as unsigned, so one above the int64 maximum is refused here;
// a plain cast would turn 18446744073709551615 into -1.
bool ReadInt64(const nlohmann::json& j, int64_t& out) {
    if (!j.is_number_integer()) return false;
    if (j.is_number_unsigned()) {
        const auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    out = j.get<int64_t>();
    return true;
}

}  // namespace

// An empty secret means no signed tokens: MakeServiceAccessToken then returns an empty string and
// CheckAccessToken answers Invalid for everything.
std::string Logon::GetJwtSecret() const { return Common::Read(Common::Settings::kJwtSecret); }

// The user's own token: it carries all four scopes and, as the service name is empty, neither of
// the service claims.
std::string Logon::MakeAccessToken(const Client& client) const {
    static const std::vector<std::string> kUserScopes{
        std::string(Auth::kScopeControl), std::string(Auth::kScopeMedia),
        std::string(Auth::kScopeBlob), std::string(Auth::kScopeApi)};
    return MakeServiceAccessToken(client, {}, kUserScopes);
}

// Returns an empty string when there is no signing secret, no usable scope or no random id, so
// callers must test the result before handing it out.
std::string Logon::MakeServiceAccessToken(const Client& client, std::string_view service,
                                          const std::vector<std::string>& scopes) const {
    const std::string secret = GetJwtSecret();
    if (secret.empty()) return {};
    // May lie ahead of the clock after a password reset; exp is counted from it too, so the token
    // keeps its full lifetime.
    const int64_t now = TokenIssueTime(client.id);

    if (scopes.empty()) return {};
    // The set drops duplicates and sorts: the scopes b, a, b and an empty one give the claim [a,
    // b].
    std::set<std::string> scopeSet;
    for (const auto& s : scopes) {
        if (!s.empty() && s.size() <= kMaxScopeBytes) scopeSet.insert(s);
    }
    if (scopeSet.empty()) return {};
    // The id under which jwt_revoked lists a single token. CheckAccessToken refuses a token
    // without one, so none is made.
    const std::string jti = Common::RandomHex(16);
    if (jti.empty()) return {};

    const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::json payload = {
        {"iss", "Meridvolta"},
        {"typ", "access"},
        {"aud", "meridvolta"},
        {"jti", jti},
        {"sub", client.id},
        {"login", client.login},
        {"name", client.name},
        {"grants", client.grants},
        {"scope", nlohmann::json(std::vector<std::string>(scopeSet.begin(), scopeSet.end()))},
        {"iat", now},
        {"exp", now + Auth::AccessTokenTtl()},
    };
    // CheckAccessToken treats either of these claims as the mark of a service token.
    if (!service.empty()) {
        payload["service"] = true;
        payload["service_account"] = std::string(service);
    }
    // The signature covers the encoded text, not the JSON behind it. CheckAccessToken signs the
    // first two pieces exactly as received, so key order and spacing need not be reproduced.
    const std::string signingInput =
        Auth::Base64UrlEncode(Dump(header)) + "." + Auth::Base64UrlEncode(Dump(payload));
    return signingInput + "." + Auth::Base64UrlEncode(Auth::HmacSha256(secret, signingInput));
}

// Gives an iat that passes the user's token floor, since CheckAccessToken refuses every iat up to
// and including it. With a floor of 1000 and the clock at 1000 the result is 1001; with the clock
// at 1005 it is 1005. Without the added second, a logon right after a password reset would get a
// token that is refused at once.
int64_t Logon::TokenIssueTime(int64_t userId) const {
    int64_t floor = TokenFloors::Known(userId);
    if (userId > 0) {
        // Read once per user and process; the thread's open connection is reused.
        db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
        int64_t stored = 0;
        if (TokenFloors::Get(conn, userId, stored)) floor = std::max(floor, stored);
    }
    return std::max(Auth::NowSeconds(), floor + 1);
}

// The issue time goes beside the token because OpaqueTokenHolder compares the entry's token_time
// with the floor instead of reading a claim. If a key is set but signing fails, the token stays
// empty and no session token replaces it.
Logon::IssuedAccess Logon::MakeSessionAccessToken(const Client& client) const {
    IssuedAccess issued{MakeAccessToken(client), TokenIssueTime(client.id)};
    // Without a signing key the session gets a session token, which tells by itself, after the
    // session and even the process are gone, that it was issued here.
    if (issued.token.empty() && GetJwtSecret().empty()) issued.token = sessionTokens_->Make();
    return issued;
}

// Folds Unavailable into false. A caller that must tell a refused token from a check that could
// not run uses CheckAccessToken.
bool Logon::TryGetClientByAccessToken(std::string_view token, Client& client,
                                      std::string_view scope, std::string* tokenId,
                                      int64_t* expiry) const {
    return CheckAccessToken(token, client, scope, tokenId, expiry) == CredentialCheck::Valid;
}

// Checks form and signature first, then the claims, and only then goes to the database and the
// user list. An empty scope asks for none. tokenId and expiry may be null and are written only on
// Valid; client is filled on Valid, emptied when the user no longer exists, and otherwise left
// alone.
Logon::CredentialCheck Logon::CheckAccessToken(std::string_view token, Client& client,
                                               std::string_view scope, std::string* tokenId,
                                               int64_t* expiry) const {
    constexpr auto kInvalid = CredentialCheck::Invalid;
    const std::string secret = GetJwtSecret();
    if (secret.empty()) return kInvalid;
    const auto pieces = Auth::SplitJwt(token);
    if (pieces.size() != 3) return kInvalid;
    for (const auto& p : pieces) {
        if (p.empty()) return kInvalid;
    }
    try {
        // The signature is checked before any decoding, so a forged token costs no JSON work.
        const std::string expected =
            Auth::Base64UrlEncode(Auth::HmacSha256(secret, pieces[0] + "." + pieces[1]));
        if (!Auth::SecretsEqual(expected, pieces[2])) return kInvalid;

        nlohmann::json header, payload;
        if (!Common::ParseJson(Auth::Base64UrlDecode(pieces[0]), header) ||
            !Common::ParseJson(Auth::Base64UrlDecode(pieces[1]), payload))
            return kInvalid;
        if (!header.is_object() || !payload.is_object()) return kInvalid;
        // The algorithm is fixed above, so the header can only agree with it, not choose another.
        // value() throws when a key holds another type, such as a number for alg; the catch below
        // turns that into Invalid.
        if (header.value("alg", std::string()) != "HS256") return kInvalid;
        if (header.value("typ", std::string()) != "JWT") return kInvalid;
        if (payload.value("iss", std::string()) != "Meridvolta") return kInvalid;
        if (payload.value("aud", std::string()) != "meridvolta") return kInvalid;
        if (payload.value("typ", std::string()) != "access") return kInvalid;

        int64_t sub = 0, iat = 0, exp = 0;
        if (!payload.contains("sub") || !ReadInt64(payload["sub"], sub)) return kInvalid;
        if (!payload.contains("iat") || !ReadInt64(payload["iat"], iat)) return kInvalid;
        if (!payload.contains("exp") || !ReadInt64(payload["exp"], exp)) return kInvalid;
        if (!payload.contains("jti") || !payload["jti"].is_string()) return kInvalid;
        if (!payload.contains("scope") || !payload["scope"].is_array()) return kInvalid;

        const int64_t now = Auth::NowSeconds();
        if (iat < 1) return kInvalid;
        if (now + kIssuedAtLeeway < iat) return kInvalid;
        // The expiry must lie after the issue time as well as after the clock: with iat 1000, exp
        // 1000 and the clock at 990 the token is refused.
        if (std::max(iat, now) >= exp) return kInvalid;

        const std::string jti = payload["jti"].get<std::string>();
        if (jti.empty() || jti.size() > kMaxJtiBytes) return kInvalid;

        // The loop runs through the whole array even when no scope is asked for or it was found
        // early, because one entry that is not a string refuses the token.
        bool scopeFound = scope.empty();
        for (const auto& s : payload["scope"]) {
            if (!s.is_string()) return kInvalid;
            if (!scopeFound && s.get_ref<const std::string&>() == scope) scopeFound = true;
        }
        if (!scopeFound) return kInvalid;

        {
            // Every token logon reads here: the thread's open connection is reused.
            db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
            // A revocation without expires_at holds for good; one whose time has come no longer
            // matches.
            const auto revoked = db::scalar<int>(
                conn,
                "select 1 from jwt_revoked where jti = ? and (expires_at is null or expires_at > "
                "?)",
                jti, now);
            // A revocation check that cannot run neither trusts the token nor blames it.
            if (!revoked) {
                error_->error(
                    "TryGetClientByAccessToken :: Revocation list could not be read (id: {0:d}): "
                    "{1}",
                    sub, revoked.status().message());
                return CredentialCheck::Unavailable;
            }
            // The query has run by now, so a missing value means no matching row: the token is not
            // revoked.
            if (revoked.has_value()) return kInvalid;
            // A password reset ends every token issued up to its second.
            int64_t floor = 0;
            if (!TokenFloors::Get(conn, sub, floor)) {
                error_->error(
                    "TryGetClientByAccessToken :: Token floor could not be read (id: {0:d})", sub);
                return CredentialCheck::Unavailable;
            }
            // The equal case is refused too, which is why TokenIssueTime starts at floor + 1.
            if (iat <= floor) return kInvalid;
        }

        if (sub < 1) return kInvalid;
        // Login, name and grants come from the user list, not from the claims, so a change there
        // also applies to tokens already issued.
        Client user = users_.GetClient(sub);
        if (user.id == -1) {
            client = Client{};
            return kInvalid;
        }
        // Either service claim is enough to replace the user's own member type; the grants remain
        // the user's.
        if (payload.value("service", false) ||
            !payload.value("service_account", std::string()).empty()) {
            user.type = static_cast<Proto::MemberType>(2);
        }
        client = std::move(user);
        if (tokenId) *tokenId = jti;
        if (expiry) *expiry = exp;
        return CredentialCheck::Valid;
    } catch (const std::exception& e) {
        error_->warn("TryGetClientByAccessToken :: JWT parse failed: {0}", e.what());
        return kInvalid;
    }
}

// Tells origin, not validity: an expired or revoked token still answers true. A token of three
// pieces is judged by its signature alone and never looked up as a session token.
bool Logon::IsIssuedAccessToken(std::string_view token) const {
    if (token.empty()) return false;
    const auto pieces = Auth::SplitJwt(token);
    if (pieces.size() == 3) {
        // Only the signature decides: a token signed here was issued here, whatever its claims
        // say now.
        const std::string secret = GetJwtSecret();
        return !secret.empty() && Auth::SecretsEqual(Auth::Base64UrlEncode(Auth::HmacSha256(
                                                         secret, pieces[0] + "." + pieces[1])),
                                                     pieces[2]);
    }
    // A session token: held by a live entry, or carrying this server's MAC (a token issued
    // before a restart of the process, or a flood of logons, is still known as its own).
    if (clients_.GetClientByAccessToken(token).id != -1) return true;
    return sessionTokens_->Check(token) != SessionTokens::Origin::Foreign;
}

bool Logon::LoadSessionTokenKey() const { return sessionTokens_->Load(); }

bool Logon::GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                   std::string_view scope) const {
    return CheckAccessTokenIdentity(token, clientId, grants, scope) == CredentialCheck::Valid;
}

// Tries the signed form first and the session token second. clientId and grants stay -1 and 0
// unless the answer is Valid.
Logon::CredentialCheck Logon::CheckAccessTokenIdentity(std::string_view token, long& clientId,
                                                       unsigned int& grants,
                                                       std::string_view scope) const {
    clientId = -1;
    grants = 0;
    Client client;
    const CredentialCheck check = CheckAccessToken(token, client, scope, nullptr, nullptr);
    if (check == CredentialCheck::Valid) {
        clientId = static_cast<long>(client.id);
        grants = client.grants;
        return check;
    }
    // Only a token that is not in three pieces can be a session token. A refused signed token ends
    // here, and Unavailable is passed on as it is.
    if (check == CredentialCheck::Invalid && Auth::SplitJwt(token).size() != 3) {
        CredentialCheck held = CredentialCheck::Invalid;
        const Client entry = OpaqueTokenHolder(token, held);
        if (held == CredentialCheck::Valid) {
            clientId = static_cast<long>(entry.id);
            // For a session token the grants are those held by the registry entry, not read anew
            // from the user list.
            grants = entry.grants;
        }
        return held;
    }
    return check;
}

// Sets check on every path and returns an empty client unless it is Valid.
Client Logon::OpaqueTokenHolder(std::string_view token, CredentialCheck& check) const {
    check = CredentialCheck::Invalid;
    const Client entry = clients_.GetClientByAccessToken(token);
    if (entry.id == -1) return Client{};
    // The entry may outlast its credential for a moment (a stale one until its ending reaches
    // it): a user deleted since, or a token his new password has ended, opens nothing.
    if (users_.GetClient(entry.id).id == -1) return Client{};
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    int64_t floor = 0;
    if (!TokenFloors::Get(conn, entry.id, floor)) {
        error_->error("GetAccessTokenIdentity :: Token floor could not be read (id: {0:d})",
                      entry.id);
        check = CredentialCheck::Unavailable;
        return Client{};
    }
    // A floor of 0 ends nothing, whatever the entry's token_time. With a floor of 1000, a
    // token_time of 1000 is refused and 1001 passes.
    if (floor > 0 && entry.token_time <= floor) return Client{};
    check = CredentialCheck::Valid;
    return entry;
}

}  // namespace Processor
