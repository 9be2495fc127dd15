// Signed access tokens: making, verifying and the identity behind a token.
#include <spdlog/spdlog.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/JsonParse.h"
#include "common/Random.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/logon/AccessTokens.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/logon/ClientGrants.h"
#include "processor/Processor.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

// Longer scope names are left out when a token is made; they do not fail the call.
constexpr size_t kMaxScopeBytes = 128;
// Longest token id accepted on verification. The ids made here are 32 characters.
constexpr size_t kMaxJtiBytes = 128;
// Seconds by which a token's issue time may lie ahead of this server's clock.
constexpr int64_t kIssuedAtLeeway = 60;
// Compact, keys in ascending order (the library's object is ordered); invalid UTF-8 in a
// login or name becomes U+FFFD rather than failing the logon.
std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts JSON integers only; 5.0 and "5" are refused. The parser holds non-negative numbers as
// unsigned, so 9223372036854775808, one past the int64_t maximum, has to be caught before the cast
// would turn it negative.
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

uint32_t Processor::GetFullGrants(uint32_t userGrants) { return ClientGrantsOfUser(userGrants); }

// This one secret signs access tokens and keys the refresh token hashes. While it is empty, no
// token of either kind is made and no signed token is accepted.
std::string Processor::GetJwtSecret() const { return Common::Read(Common::Settings::kJwtSecret); }

// An ordinary user token: all four scopes and no service name, so the payload gets no service
// members.
std::string Processor::MakeAccessToken(const Client& client) const {
    static const std::vector<std::string> kUserScopes{
        std::string(kScopeControl), std::string(kScopeMedia), std::string(kScopeBlob),
        std::string(kScopeApi)};
    return MakeServiceAccessToken(client, {}, kUserScopes);
}

// Builds and signs the token from the client as given, without looking it up. An empty result
// means no secret, no usable scope or no random id, and callers must check for it.
std::string Processor::MakeServiceAccessToken(const Client& client, std::string_view service,
                                              const std::vector<std::string>& scopes) const {
    const std::string secret = GetJwtSecret();
    if (secret.empty()) return {};
    const int64_t now = NowSeconds();

    if (scopes.empty()) return {};
    // The set sorts the scopes and drops duplicates: "b", "a", "b" is written as ["a", "b"].
    std::set<std::string> scopeSet;
    for (const auto& s : scopes) {
        if (!s.empty() && s.size() <= kMaxScopeBytes) scopeSet.insert(s);
    }
    if (scopeSet.empty()) return {};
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
        {"exp", now + AccessTokenTtl()},
    };
    // TryGetClientByAccessToken looks for these two members and changes the user's type when
    // either is set.
    if (!service.empty()) {
        payload["service"] = true;
        payload["service_account"] = std::string(service);
    }
    // The signature covers the encoded text, not the JSON. Verification can thus recompute it from
    // the pieces as received, without depending on how the JSON is written out again.
    const std::string signingInput =
        Base64UrlEncode(Dump(header)) + "." + Base64UrlEncode(Dump(payload));
    return signingInput + "." + Base64UrlEncode(HmacSha256(secret, signingInput));
}

// Checks run from cheap to costly: form, signature, claims, then the revocation table and the
// user. tokenId and expiry may be null and are written only on success. On failure client is
// either left as it was or reset, so callers must go by the result.
bool Processor::TryGetClientByAccessToken(std::string_view token, Client& client,
                                          std::string_view scope, std::string* tokenId,
                                          int64_t* expiry) const {
    const std::string secret = GetJwtSecret();
    if (secret.empty()) return false;
    const auto pieces = SplitJwt(token);
    if (pieces.size() != 3) return false;
    for (const auto& p : pieces) {
        if (p.empty()) return false;
    }
    try {
        // The signature is checked before any decoding, so a forged token costs no JSON work.
        const std::string expected =
            Base64UrlEncode(HmacSha256(secret, pieces[0] + "." + pieces[1]));
        if (!SecretsEqual(expected, pieces[2])) return false;

        nlohmann::json header, payload;
        if (!Common::ParseJson(Base64UrlDecode(pieces[0]), header) ||
            !Common::ParseJson(Base64UrlDecode(pieces[1]), payload))
            return false;
        if (!header.is_object() || !payload.is_object()) return false;
        // The algorithm is fixed rather than taken from the header. For a member of the wrong JSON
        // type, value() throws, which ends in the catch below as a refusal.
        if (header.value("alg", std::string()) != "HS256") return false;
        if (header.value("typ", std::string()) != "JWT") return false;
        if (payload.value("iss", std::string()) != "Meridvolta") return false;
        if (payload.value("aud", std::string()) != "meridvolta") return false;
        if (payload.value("typ", std::string()) != "access") return false;

        int64_t sub = 0, iat = 0, exp = 0;
        if (!payload.contains("sub") || !ReadInt64(payload["sub"], sub)) return false;
        if (!payload.contains("iat") || !ReadInt64(payload["iat"], iat)) return false;
        if (!payload.contains("exp") || !ReadInt64(payload["exp"], exp)) return false;
        if (!payload.contains("jti") || !payload["jti"].is_string()) return false;
        if (!payload.contains("scope") || !payload["scope"].is_array()) return false;

        const int64_t now = NowSeconds();
        if (iat < 1) return false;
        // With now 1000, an issue time up to 1060 passes and 1061 is refused.
        if (now + kIssuedAtLeeway < iat) return false;
        // The expiry must lie after both times. With now 1000, a token issued at 1050 that expires
        // at 1040 is refused although 1040 is still ahead.
        if (std::max(iat, now) >= exp) return false;

        const std::string jti = payload["jti"].get<std::string>();
        if (jti.empty() || jti.size() > kMaxJtiBytes) return false;

        // An empty scope argument asks for no particular scope. The loop still visits the whole
        // array after a match, because one entry that is not a text refuses the token.
        bool scopeFound = scope.empty();
        for (const auto& s : payload["scope"]) {
            if (!s.is_string()) return false;
            if (!scopeFound && s.get_ref<const std::string&>() == scope) scopeFound = true;
        }
        if (!scopeFound) return false;

        {
            db::connection conn(db::dbms::sqlite, MainDbPath());
            db::query q(conn);
            // A revocation check that cannot run refuses the token rather than trusting it.
            if (q.prepare("select 1 from jwt_revoked where jti = ? and (expires_at is null or "
                          "expires_at > ?)") != 0) {
                throw std::runtime_error("revocation lookup failed");
            }
            q.set(0, jti);
            q.set(1, now);
            // A row means that the token was revoked by a logout and that the revocation is still
            // in force.
            if (q.step()) return false;
            // A step without a row may be a clean end or an error; only the code from reset tells
            // them apart.
            const int rc = q.reset();
            if (rc != 0) throw std::runtime_error("revocation lookup failed");
        }

        if (sub < 1) return false;
        // The user comes from the registry as it is now. The login, name and grants in the payload
        // are not used, so changed grants apply to tokens already issued.
        Client user = users_->GetClient(sub);
        if (user.id == -1) {
            client = Client{};
            return false;
        }
        // Either member is enough to mark a service token. The type is set on this local copy,
        // which then goes to the caller.
        if (payload.value("service", false) ||
            !payload.value("service_account", std::string()).empty()) {
            user.type = static_cast<Proto::MemberType>(2);
        }
        client = std::move(user);
        if (tokenId) *tokenId = jti;
        if (expiry) *expiry = exp;
        // Also takes the two exceptions thrown above for a failed revocation lookup, so a database
        // error refuses the token instead of reaching the caller.
        return true;
    } catch (const std::exception& e) {
        error_->warn("TryGetClientByAccessToken :: JWT parse failed: {0}", e.what());
        return false;
    }
}

// Gives the id and grants behind either kind of token. Both outputs are set to -1 and 0 first, so
// a refused token leaves no earlier values in them.
bool Processor::GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                       std::string_view scope) const {
    clientId = -1;
    grants = 0;
    Client client;
    if (TryGetClientByAccessToken(token, client, scope, nullptr, nullptr)) {
        clientId = static_cast<long>(client.id);
        grants = client.grants;
        return true;
    }
    // Only a token that does not have three pieces is looked up in clients_. A signed token that
    // was refused, for instance as expired or revoked, gets no second chance here.
    if (SplitJwt(token).size() != 3) {
        const Client entry = clients_->GetClientByAccessToken(token);
        if (entry.id != -1) {
            clientId = static_cast<long>(entry.id);
            grants = entry.grants;
            return true;
        }
    }
    return false;
}

}  // namespace Processor
