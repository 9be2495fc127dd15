/*
 * Exercises the tokens of the logon area: access tokens are issued, verified, revoked and tied to
 * the live user, refresh tokens are rotated, and service accounts are turned into scoped tokens.
 * Most tests issue a token through logon_, or sign one by hand, and then check the claims, the
 * returned status and the rows left in the main database. Users come from the users_ registry and
 * session tokens from clients_, so changing either changes what an already issued token opens.
 * Triggers that abort a statement stand in for a failing database. Two smaller tests cover the
 * grant words and the JWT encoding helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/AccessTokens.h"
#include "processor/core/TokenFloors.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "support/CoreConfig.h"
#include "support/DbTestUtil.h"
#include "support/LogonAreaFixture.h"
#include "support/RecordingSession.h"
#include "support/Run.h"

namespace {

using mvtest::NewSession;
using mvtest::One;
using mvtest::SetEnv;
using mvtest::Sql;
using nlohmann::json;

// Whole seconds since the epoch, the unit of iat, exp and the time columns in the token tables.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ClientGrantsTest, UserWordToClientWord) {
    struct Case {
        const char* name;
        uint32_t user;
        uint32_t client;
    };
    // An empty user word still gives 0x1C0D, and those bits are present in the other two results
    // as well. User bits 0x30 add 0xC0000000 on top of them, giving 0xC0001C0D.
    const Case kCases[] = {{"nothing", 0, 0x1C0D},
                           {"first user: group bits dropped", 0x3F00001, 0xF21C0D},
                           {"transport bits", 0x30, 0xC0001C0D}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::ClientGrantsOfUser(c.user), c.client);
    }
    // Only bits that the parsed form has a place for survive the round trip, so an all-ones word
    // comes back as 0xC0F21C0F.
    EXPECT_EQ(Processor::SerializeClientGrants(Processor::ParseClientGrants(0xFFFFFFFF)),
              0xC0F21C0Fu);
}

TEST(JwtPiecesTest, SplitAndBase64Url) {
    struct Case {
        const char* in;
        std::vector<std::string> pieces;
    };
    // Empty pieces are kept, so the number of pieces is the number of dots plus one: "a..c." has
    // three dots and gives four. A caller that counts segments therefore notices a missing one.
    const Case kCases[] = {{"", {""}}, {"a.b.c", {"a", "b", "c"}}, {"a..c.", {"a", "", "c", ""}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Auth::SplitJwt(c.in), c.pieces);
    }
    // The bytes FB FF split into the six-bit groups 62, 63 and 60, which the URL alphabet writes
    // as "-", "_" and "8". No padding is added, and decoding must accept its absence.
    EXPECT_EQ(Auth::Base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(Auth::Base64UrlDecode("-_8"), std::string("\xfb\xff", 2));
    EXPECT_EQ(Auth::Base64UrlDecode(""), "");
    // One character carries only six bits, too few for a byte, and "*" is outside the alphabet.
    // Both throw instead of returning a partial result.
    EXPECT_THROW(Auth::Base64UrlDecode("a"), std::runtime_error);
    EXPECT_THROW(Auth::Base64UrlDecode("ab*d"), std::runtime_error);
}

// The logon area alone (see LogonAreaFixture), over a main database brought to the current
// schema and registries of its own: no core is made. Tokens never reach past the logon area: a
// call into the rest of the core fails the test.
class AccessTokenTest : public mvtest::LogonAreaFixture {
protected:
    // The base SetUp has to run first, since the registries belong to the fixture. Alice holds the
    // grants 0x21, which later tests expect in her token, and Bob holds none.
    void SetUp() override {
        LogonAreaFixture::SetUp();
        users_.AddUser(1001, Proto::MemberType::User, 1, "alice", "", "Alice", {}, 0x21, 0);
        users_.AddUser(1002, Proto::MemberType::User, 2, "bob", "", "Bob", {}, 0, 0);
    }
    void TearDown() override {
        if (hooks_) {
            // ADD_FAILURE does not stop the function, so each unexpected call is reported and the
            // base TearDown still runs.
            for (const mvtest::LogonCall& c : hooks_->Calls()) {
                ADD_FAILURE() << "token operation called " << c.what;
            }
        }
        LogonAreaFixture::TearDown();
    }

    Processor::Client User(int64_t id) { return users_.GetClient(id); }
    // The verification table; false, with nothing checked, when the clock's second changed
    // while it ran (unless it is the last try).
    bool VerificationTableInOneSecond(bool last);

    // A token signed with the test secret over any header and payload.
    static std::string Sign(const json& header, const json& payload,
                            const std::string& secret = "unit-test-secret") {
        // The signature covers the encoded header, the dot and the encoded payload, as JWT
        // requires. The header is not looked at here, which lets a test put a correct HMAC under a
        // header that must be refused.
        const std::string input =
            Auth::Base64UrlEncode(header.dump()) + "." + Auth::Base64UrlEncode(payload.dump());
        return input + "." + Auth::Base64UrlEncode(Auth::HmacSha256(secret, input));
    }
    // A set of claims that verification accepts when the times fit, so a test can alter one claim
    // and know what caused the refusal.
    static json Payload(int64_t iat, int64_t exp) {
        return {{"iss", "Meridvolta"}, {"aud", "meridvolta"},  {"typ", "access"}, {"jti", "abc"},
                {"sub", 1001},         {"scope", {"control"}}, {"iat", iat},      {"exp", exp}};
    }
    static json Header() { return {{"alg", "HS256"}, {"typ", "JWT"}}; }

    // Reduces verification to yes or no: the client found is dropped, and the null pointers stand
    // where the token's jti and expiry would be returned.
    bool Verify(const std::string& token, std::string_view scope = "control") {
        Processor::Client c;
        return logon_->TryGetClientByAccessToken(token, c, scope, nullptr, nullptr);
    }

    // Reads the middle segment without checking the signature. at(1) throws when there is no
    // second segment, so an empty token fails the test instead of being read out of bounds.
    static json PayloadOf(const std::string& token) {
        return json::parse(Auth::Base64UrlDecode(Auth::SplitJwt(token).at(1)));
    }

    json Refresh(const json& body, int& status) {
        return json::parse(logon_->RefreshAccessToken(body.dump(), &status));
    }
};

TEST_F(AccessTokenTest, UserTokenClaimsAndIndependentVerifier) {
    const std::string token = logon_->MakeAccessToken(User(1001));
    ASSERT_FALSE(token.empty());
    const json p = PayloadOf(token);
    std::vector<std::string> keys;
    // A json object iterates in key order, so the expected list is alphabetical whatever order the
    // claims were written in. The comparison is exact: an added claim fails it, and so would a
    // service mark on a user's token.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"aud", "exp", "grants", "iat", "iss", "jti", "login",
                                              "name", "scope", "sub", "typ"}));
    EXPECT_EQ(p["scope"], json({"api", "blob", "control", "media"}));
    // The default lifetime is 604800 seconds, which is 7 days of 86400 seconds.
    EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 604800);
    EXPECT_EQ(p["jti"].get<std::string>().size(), 32u);
    // The claim holds the user's own grant word, not the client word that ClientGrantsOfUser makes
    // from it.
    EXPECT_EQ(p["grants"], 0x21);

    // python3-jwt checks signature, audience and lifetime on its own.
    const std::string out = mvtest::RunCommand(
        "/usr/bin/python3 -c 'import jwt,sys; d=jwt.decode(sys.argv[1], \"unit-test-secret\", "
        "algorithms=[\"HS256\"], audience=\"meridvolta\", issuer=\"Meridvolta\"); "
        "print(d[\"sub\"], d[\"login\"])' " +
        token);
    // A token that python refuses raises an exception before print, so this line appears only
    // after its checks have passed.
    EXPECT_EQ(out, "1001 alice\n");

    Processor::Client c;
    EXPECT_TRUE(logon_->TryGetClientByAccessToken(token, c, "api", nullptr, nullptr));
    EXPECT_EQ(c.id, 1001);
    EXPECT_EQ(c.type, Proto::MemberType::User);
    // The same token was accepted for "api" just above, so the refusal comes from the scope alone.
    EXPECT_FALSE(Verify(token, "integration:rooms"));
}

TEST_F(AccessTokenTest, LifetimeFloorAndScopeFiltering) {
    for (const char* ttl : {"0", "59", "-5"}) {
        SCOPED_TRACE(ttl);
        // The variable takes effect on the next token, without a new logon_. Values below 60,
        // negative ones included, are raised to 60 seconds, and the last one stays set for the
        // rest of the test.
        SetEnv("MV_JWT_TTL_SEC", ttl);
        const json p = PayloadOf(logon_->MakeAccessToken(User(1001)));
        EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 60);
    }
    const std::string longScope(129, 's');
    // The empty entry, the scope of 129 characters and the repeated "control" are dropped, leaving
    // one scope.
    const std::string t =
        logon_->MakeServiceAccessToken(User(1001), "", {"", "control", longScope, "control"});
    EXPECT_EQ(PayloadOf(t)["scope"], json({"control"}));
    // When filtering leaves no scope there is no token at all, rather than one that grants
    // nothing.
    EXPECT_EQ(logon_->MakeServiceAccessToken(User(1001), "", {}), "");
    EXPECT_EQ(logon_->MakeServiceAccessToken(User(1001), "", {"", longScope}), "");

    // Invalid UTF-8 in a name does not prevent the token.
    users_.AddUser(1003, Proto::MemberType::User, 3, "c\xff", "", "N\xc3", {}, 0, 0);
    const std::string bad = logon_->MakeAccessToken(User(1003));
    ASSERT_FALSE(bad.empty());
    // The invalid byte FF is replaced by U+FFFD, written in UTF-8 as EF BF BD. JSON text has to be
    // valid UTF-8, so the name cannot be carried over unchanged.
    EXPECT_EQ(PayloadOf(bad)["login"], "c\xef\xbf\xbd");
    EXPECT_TRUE(Verify(bad));
}

TEST_F(AccessTokenTest, VerificationRules) {
    // The cases at the 60 s boundary hold only while the clock stays in the second the tokens
    // were made in: the table is made and run again when a second passed while it ran.
    for (int attempt = 1;; ++attempt) {
        // The third attempt passes true, which makes the table check its results whatever the
        // clock did and return true, so the loop ends after three runs at most.
        if (VerificationTableInOneSecond(attempt == 3)) break;
    }
}

// Builds all tokens from one reading of the clock, verifies them, and reads the clock again before
// any result is checked. Returning false asks the caller for a new run with new tokens.
bool AccessTokenTest::VerificationTableInOneSecond(bool last) {
    const int64_t now = Now();
    const std::string good = Sign(Header(), Payload(now, now + 100));
    json sub5 = Payload(now, now + 100);
    // 5.0 stays a floating-point number in the JSON text, so it reaches verification as a
    // different type from the integer ids used elsewhere.
    sub5["sub"] = 5.0;
    json sub0 = Payload(now, now + 100);
    sub0["sub"] = 0;
    json emptyScope = Payload(now, now + 100);
    emptyScope["scope"] = json::array();
    json nobody = Payload(now, now + 100);
    nobody["sub"] = 4242;
    struct Case {
        const char* name;
        std::string token;
        std::string scope;
        bool ok;
    };
    // A token may be dated up to 60 seconds ahead, so now + 60 passes and now + 61 does not.
    // Expiry has no such allowance: a token whose exp equals the current second is refused. The
    // "alg none" token carries a correct HMAC, so its header alone has to cause the refusal.
    const Case kCases[] = {
        {"good", good, "control", true},
        {"flipped byte", good.substr(0, 10) + (good[10] == 'A' ? 'B' : 'A') + good.substr(11),
         "control", false},
        {"fourth segment", good + ".x", "control", false},
        {"padded signature", good + "=", "control", false},
        {"empty segment", "." + Auth::SplitJwt(good)[1] + "." + Auth::SplitJwt(good)[2], "control",
         false},
        {"other secret", Sign(Header(), Payload(now, now + 100), "other"), "control", false},
        {"alg none with valid HMAC",
         Sign({{"alg", "none"}, {"typ", "JWT"}}, Payload(now, now + 100)), "control", false},
        {"iat 61 s ahead", Sign(Header(), Payload(now + 61, now + 200)), "control", false},
        {"iat 60 s ahead", Sign(Header(), Payload(now + 60, now + 200)), "control", true},
        {"exp is now", Sign(Header(), Payload(now - 10, now)), "control", false},
        {"fractional sub", Sign(Header(), sub5), "control", false},
        {"sub 0", Sign(Header(), sub0), "control", false},
        {"unknown user", Sign(Header(), nobody), "control", false},
        {"empty scope, none required", Sign(Header(), emptyScope), "", true},
        {"empty scope, control required", Sign(Header(), emptyScope), "control", false},
        {"scope not held", good, "api", false},
    };
    // Results are only collected here. An EXPECT inside this loop would record failures that a
    // repeated run could not take back.
    std::vector<bool> verified;
    for (const Case& c : kCases) verified.push_back(Verify(c.token, c.scope));
    // If one second had passed, the token dated now + 61 would be only 60 seconds ahead and would
    // rightly be accepted, so the expected column would no longer hold.
    if (Now() != now && !last) return false;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(verified[i], kCases[i].ok);
    }

    // The service claim is normally a boolean. A string there makes reading the payload fail, and
    // that has to end in a refusal with a log line, not in an exception reaching the caller.
    json service = Payload(now, now + 100);
    service["service"] = "yes";
    EXPECT_FALSE(Verify(Sign(Header(), service)));
    EXPECT_NE(logs_.Error().find("TryGetClientByAccessToken :: JWT parse failed: "),
              std::string::npos);
    return true;
}

TEST_F(AccessTokenTest, RevocationRowsAndServiceMarking) {
    const std::string t = logon_->MakeServiceAccessToken(User(1001), "recorder", {"control"});
    const json p = PayloadOf(t);
    EXPECT_EQ(p["service"], true);
    EXPECT_EQ(p["service_account"], "recorder");
    Processor::Client c;
    std::string jti;
    int64_t exp = 0;
    // On success the jti and the expiry are handed out as well; both must equal the claims in the
    // payload.
    ASSERT_TRUE(logon_->TryGetClientByAccessToken(t, c, "control", &jti, &exp));
    EXPECT_EQ(static_cast<int>(c.type), 2);
    EXPECT_EQ(jti, p["jti"]);
    EXPECT_EQ(exp, p["exp"]);

    // The row names the right jti but expired at second 1, long past, so the token still verifies.
    Sql(Main(), "insert into jwt_revoked (jti, client_id, expires_at, revoked_at) values ('" + jti +
                    "', 1001, 1, 1)");
    EXPECT_TRUE(Verify(t)) << "revocation past its expiry no longer applies";
    // A revocation without an expiry does not lapse, so the same row now blocks the token.
    Sql(Main(), "update jwt_revoked set expires_at = null");
    EXPECT_FALSE(Verify(t));
}

TEST_F(AccessTokenTest, IdentityFollowsDirectoryAndSessionTokens) {
    const std::string t = logon_->MakeAccessToken(User(1001));
    long id = 0;
    unsigned grants = 0;
    ASSERT_TRUE(logon_->GetAccessTokenIdentity(t, id, grants, "api"));
    EXPECT_EQ(id, 1001);
    EXPECT_EQ(grants, 0x21u);
    // The token still carries 0x21, but the identity reports the grants the directory holds now.
    // Lowering a user's grants therefore takes effect without issuing a new token.
    users_.UpdateUser(1001, Proto::MemberType::User, 1, "alice", "", "Alice", {}, 0x1, 0);
    ASSERT_TRUE(logon_->GetAccessTokenIdentity(t, id, grants, "api"));
    EXPECT_EQ(grants, 0x1u);
    // A failed lookup resets id to -1, so the 1001 left by the call before cannot be mistaken for
    // a result.
    EXPECT_FALSE(logon_->GetAccessTokenIdentity(t + "x", id, grants, "api"));
    EXPECT_EQ(id, -1);

    auto session = NewSession();
    // A token that is not a JWT is looked up among the connected clients. The scope asked for does
    // not limit it, as "anything" shows, and the token ends when its session is deleted.
    clients_.AddClient(session, Proto::MemberType::User, "bob", "Bob", 1002, {}, 2, 7, 0, "",
                       "opaque-session-token", "");
    ASSERT_TRUE(logon_->GetAccessTokenIdentity("opaque-session-token", id, grants, "anything"));
    EXPECT_EQ(id, 1002);
    clients_.DeleteClient(session);
    EXPECT_FALSE(logon_->GetAccessTokenIdentity("opaque-session-token", id, grants, ""));

    // The secret is read when a token is checked, so changing it refuses tokens signed earlier,
    // with the same logon_ object.
    SetEnv("MV_JWT_SECRET", "changed");
    EXPECT_FALSE(logon_->GetAccessTokenIdentity(t, id, grants, "api"));
}

// A session token opens something only while the command entry holding it is of a live user
// and was issued after his token floor: an entry may outlive its credential for a moment (a
// stale one until its ending reaches it). Each case has a user of its own: floors are the
// process's and never go down.
TEST_F(AccessTokenTest, SessionTokensEndWithTheirUsersCredential) {
    const int64_t now = Now();
    struct Case {
        const char* name;
        int64_t issued;  // the entry's token time
        int64_t floor;   // 0: none raised
        bool deleted;
        bool opens;
    };
    // Only a token issued strictly after the floor opens: with the floor at now - 10, one issued
    // at now - 10 is refused and one issued at now passes. A time of 0 means undated, which opens
    // while no floor exists and fails under one.
    const Case kCases[] = {
        {"undated, no floor", 0, 0, false, true},
        {"issued after the floor", now, now - 10, false, true},
        {"issued in the floor's second", now - 10, now - 10, false, false},
        {"issued before the floor", now - 20, now - 10, false, false},
        {"undated, under a floor", 0, now - 10, false, false},
        {"of a user deleted since", now, 0, true, false},
    };
    int64_t user = 1100;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ++user;
        const std::string token = "session-token-" + std::to_string(user);
        users_.AddUser(user, Proto::MemberType::User, 0, "u" + std::to_string(user), "", "U", {},
                       0x5, 0);
        clients_.AddClient(NewSession(), Proto::MemberType::User, "u", "U", user, {}, 0, 0x5, 0,
                           "", token, "", c.issued);
        // The entry is added first and the floor raised or the user deleted afterwards, so the
        // token is refused while its entry is still registered.
        if (c.floor != 0) Processor::TokenFloors::Raise(user, c.floor);
        if (c.deleted) users_.DeleteUser(user);
        long id = 0;
        unsigned grants = 0;
        EXPECT_EQ(logon_->GetAccessTokenIdentity(token, id, grants, "api"), c.opens);
        EXPECT_EQ(id, c.opens ? user : -1);
    }
}

TEST_F(AccessTokenTest, RefreshRotationAndReplies) {
    struct BadBody {
        const char* body;
        int status;
    };
    // A body that is not a JSON object, or whose token is not a string, is a bad request. A proper
    // object that merely lacks the token counts as unauthorised.
    for (const BadBody& b : {BadBody{"", 400}, BadBody{"not json", 400}, BadBody{"[1]", 400},
                             BadBody{"{\"refresh_token\": 5}", 400}, BadBody{"{}", 401}}) {
        SCOPED_TRACE(b.body);
        int status = 0;
        logon_->RefreshAccessToken(b.body, &status);
        EXPECT_EQ(status, b.status);
    }
    const std::string first = logon_->IssueRefreshToken(User(1001));
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(One(Main(), "select count(*) from refresh_tokens where token_hash = '" + first + "'"),
              "0")
        << "only a keyed hash is stored";

    int status = 0;
    // Using a refresh token spends it: the reply brings a successor, and presenting the first one
    // again gives 401. That replay leaves the successor usable, as the last call of this group
    // shows.
    const json ok = Refresh({{"refresh_token", first}}, status);
    ASSERT_EQ(status, 200) << ok.dump();
    EXPECT_EQ(ok["result"], 200);
    EXPECT_EQ(ok["expires_in"], 604800);
    // 2592000 seconds are 30 days, against 7 days for the access token.
    EXPECT_EQ(ok["refresh_expires_in"], 2592000);
    EXPECT_EQ(ok["token_type"], "Bearer");
    EXPECT_TRUE(Verify(ok["access_token"], "api"));
    EXPECT_EQ(Refresh({{"refresh_token", first}}, status)["message"], "Unauthorized");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(Refresh({{"refresh_token", ok["refresh_token"]}}, status)["result"], 200);

    // No usable token: one answer whether or not the login names somebody.
    for (const char* login : {"ghost", "alice"}) {
        SCOPED_TRACE(login);
        EXPECT_EQ(Refresh({{"refresh_token", "nope"}, {"login", login}}, status)["message"],
                  "Unauthorized");
        EXPECT_EQ(status, 401);
    }

    // The user is gone: 404 and the token stays usable.
    const std::string bobs = logon_->IssueRefreshToken(User(1002));
    users_.DeleteUser(1002);
    Refresh({{"refresh_token", bobs}}, status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(One(Main(),
                  "select count(*) from refresh_tokens where client_id = 1002 and "
                  "revoked_at is null"),
              "1");

    SetEnv("MV_REFRESH_TTL_SEC", "0");
    SetEnv("MV_JWT_TTL_SEC", "0");
    // The minimum of 60 seconds applies to both lifetimes, so a setting of 0 still gives tokens
    // that can be used.
    const json shortLived =
        Refresh({{"refresh_token", logon_->IssueRefreshToken(User(1001))}}, status);
    EXPECT_EQ(shortLived["expires_in"], 60);
    EXPECT_EQ(shortLived["refresh_expires_in"], 60);

    SetEnv("MV_JWT_SECRET", "changed");
    // A refresh token issued under the earlier secret is refused once the secret has changed,
    // although its row is still stored.
    Refresh({{"refresh_token", shortLived["refresh_token"]}}, status);
    EXPECT_EQ(status, 401);
}

TEST_F(AccessTokenTest, IssuingPrunesOldRowsAndFailsWhenNotStored) {
    const int64_t now = Now();
    // The rows are one past its expiry, one revoked 90000 seconds (25 hours) ago and one revoked
    // 100 seconds ago. Only the last survives, so a revoked row is kept for a while before it is
    // pruned. They belong to client 7 although the token is issued to 1001: pruning is not limited
    // to the user being served.
    Sql(Main(),
        "insert into refresh_tokens (token_hash, client_id, issued_at, expires_at, "
        "revoked_at) values ('expired', 7, 1, 2, null), ('old', 7, 1, " +
            std::to_string(now + 999) + ", " + std::to_string(now - 90000) +
            "), ('recent', 7, 1, " + std::to_string(now + 999) + ", " + std::to_string(now - 100) +
            ")");
    ASSERT_FALSE(logon_->IssueRefreshToken(User(1001)).empty());
    EXPECT_EQ(mvtest::Rows(Main(), "select token_hash from refresh_tokens where client_id = 7"),
              std::vector<std::string>{"recent"});

    Sql(Main(),
        "create trigger no_insert before insert on refresh_tokens begin "
        "select raise(abort, 'disk full'); end");
    // A token whose row was not written could not be redeemed later, so the caller gets an empty
    // string instead.
    EXPECT_EQ(logon_->IssueRefreshToken(User(1001)), "");
}

TEST_F(AccessTokenTest, TokenLogout) {
    int status = 0;
    const std::string t = logon_->MakeAccessToken(User(1001));
    EXPECT_EQ(json::parse(logon_->LogoutAccessToken(t, "", &status)),
              json({{"message", "OK"}, {"result", 200}}));
    const json p = PayloadOf(t);
    // The row takes over the token's own expiry. After that moment the token is refused by its
    // lifetime anyway, so the revocation may be purged.
    EXPECT_EQ(One(Main(),
                  "select client_id, expires_at, reason from jwt_revoked where jti = '" +
                      p["jti"].get<std::string>() + "'",
                  3),
              "1001|" + std::to_string(p["exp"].get<int64_t>()) + "|logout");
    EXPECT_FALSE(Verify(t));
    // The token is already revoked and no longer authorises anything, its own logout included.
    logon_->LogoutAccessToken(t, "", &status);
    EXPECT_EQ(status, 401);

    // Refresh token alone.
    const std::string r = logon_->IssueRefreshToken(User(1001));
    logon_->LogoutAccessToken("", json({{"refresh_token", r}}).dump(), &status);
    EXPECT_EQ(status, 200);
    Refresh({{"refresh_token", r}}, status);
    EXPECT_EQ(status, 401);

    // Tokens of two users, a token without "api", a bad body.
    const std::string bobsRefresh = logon_->IssueRefreshToken(User(1002));
    const std::string alices = logon_->MakeAccessToken(User(1001));
    // Both tokens are valid, but they belong to different users. The request is refused as a
    // whole, and Alice's access token keeps working.
    logon_->LogoutAccessToken(alices, json({{"refresh_token", bobsRefresh}}).dump(), &status);
    EXPECT_EQ(status, 401);
    EXPECT_TRUE(Verify(alices));
    // Logging out takes the "api" scope, which this token lacks.
    logon_->LogoutAccessToken(logon_->MakeServiceAccessToken(User(1001), "x", {"control"}), "",
                              &status);
    EXPECT_EQ(status, 401);
    logon_->LogoutAccessToken(alices, "[]", &status);
    EXPECT_EQ(status, 400);

    // A revocation that cannot be written is not reported as done.
    Sql(Main(),
        "create trigger no_revoke before insert on jwt_revoked begin "
        "select raise(abort, 'disk full'); end");
    logon_->LogoutAccessToken(alices, "", &status);
    EXPECT_EQ(status, 500);
    // The token still verifies after the failed write, which is why the reply must not be 200. It
    // also shows that the refused requests before had not revoked it.
    EXPECT_TRUE(Verify(alices));
}

TEST_F(AccessTokenTest, ServiceAccounts) {
    const int64_t now = Now();
    // Each row differs in one respect that decides its outcome. The expiry of "expired" is the
    // current second, which already counts as past, and client 4242 is in no registry.
    Sql(Main(),
        "insert into service_accounts (name, client_id, scopes, enabled, created_at, expires_at) "
        "values ('nullscopes', 1001, null, 1, 1, null), ('empty', 1001, '[]', 1, 1, null), "
        "('notjson', 1001, 'x', 1, 1, null), ('numbers', 1001, '[1,2]', 1, 1, null), "
        "('render', 1001, '[\"media:render\"]', 1, 1, null), "
        "('storage', 1001, '[\"storage:write\"]', 1, 1, null), "
        "('chat', 1001, '[\"chat:write\", 3]', 1, 1, null), "
        "('off', 1001, '[\"chat:write\"]', 0, 1, null), "
        "('expired', 1001, '[\"chat:write\"]', 1, 1, " +
            std::to_string(now) +
            "), "
            "('orphan', 4242, '[\"chat:write\"]', 1, 1, null), "
            "('huge', 1001, '[\"" +
            std::string(200, 'h') + "\"]', 1, 1, null)");
    struct Case {
        const char* name;
        const char* error;
        json scope;
    };
    // Some scopes bring others with them: "media:render" adds control and media, "storage:write"
    // adds api and blob, "chat:write" adds control. The number 3 in the chat row is skipped, while
    // a list of numbers only leaves nothing and is refused. Account names are case-sensitive, so
    // "CHAT" finds no row.
    const Case kCases[] = {
        {"nullscopes", "service account scopes are not configured", nullptr},
        {"empty", "service account scopes are not configured", nullptr},
        {"notjson", "service account scopes are not configured", nullptr},
        {"numbers", "service account scopes are not configured", nullptr},
        {"render", "", {"control", "media", "media:render"}},
        {"storage", "", {"api", "blob", "storage:write"}},
        {"chat", "", {"chat:write", "control"}},
        {"CHAT", "service account is not configured", nullptr},
        {"off", "service account is not configured", nullptr},
        {"expired", "service account is not configured", nullptr},
        {"orphan", "service account user does not exist", nullptr},
        {"huge", "service account scopes are not configured", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting both strings as "stale" shows that each call overwrites them: the error is
        // cleared on success and the token on failure.
        std::string token = "stale", error = "stale";
        EXPECT_EQ(logon_->IssueServiceAccessToken(c.name, token, error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(PayloadOf(token)["scope"], c.scope);
            EXPECT_EQ(PayloadOf(token)["service_account"], c.name);
        } else {
            EXPECT_EQ(token, "");
        }
    }
    EXPECT_NE(One(Main(), "select last_used_at from service_accounts where name = 'chat'"), "NULL");
    // A refused account must not be marked as used.
    EXPECT_EQ(One(Main(), "select last_used_at is null from service_accounts where name = 'off'"),
              "1");

    std::string token, error;
    EXPECT_FALSE(
        logon_->IssueServiceAccessTokenForClient(1001, "", {std::string(200, 'x')}, token, error));
    EXPECT_EQ(error, "access token was not issued");
    ASSERT_TRUE(logon_->IssueServiceAccessTokenForClient(1001, "", {"control"}, token, error));
    // Issued for a user id and not through an account row, this token is not marked as a service
    // token.
    EXPECT_FALSE(PayloadOf(token).contains("service"));
    SetEnv("MV_JWT_SECRET", "");
    EXPECT_FALSE(logon_->IssueServiceAccessToken("chat", token, error));
    EXPECT_EQ(error, "JWT secret is not configured");
}

// Bookkeeping writes beside an operation may fail without failing it, but never silently: each
// failure is logged with the operation and the ids.
TEST_F(AccessTokenTest, FailedBookkeepingWritesAreLogged) {
    Sql(Main(),
        "insert into clients (id, name, login, number, grants, type) values "
        "(1001, 'Alice', 'alice', 1, 1, 1)");
    Sql(Main(),
        "insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
        "('worker', 1001, '[\"chat:write\"]', 1, 1)");
    struct Case {
        const char* name;
        const char* refused;              // the statements a trigger refuses
        std::string rows;                 // rows that give the write something to do
        std::function<bool()> operation;  // true when it still succeeded
        const char* logged;
    };
    // A row trigger fires only when a row is affected, so the first two cases insert an expired
    // row for the pruning to meet. The worker account already exists, so its case needs no extra
    // row and runs a harmless select.
    const Case kCases[] = {
        {"expired refresh tokens pruned", "before delete on refresh_tokens",
         "insert into refresh_tokens (token_hash, client_id, issued_at, expires_at) values "
         "('expired', 1001, 1, 2)",
         [this] { return !logon_->IssueRefreshToken(User(1001)).empty(); },
         "IssueRefreshToken :: Old refresh tokens were not pruned (id: 1001): refused"},
        {"expired revocations purged", "before delete on jwt_revoked",
         "insert into jwt_revoked (jti, client_id, expires_at, revoked_at) values "
         "('old', 1001, 1, 1)",
         [this] {
             int status = 0;
             logon_->LogoutAccessToken(logon_->MakeAccessToken(User(1001)), "", &status);
             return status == 200;
         },
         "LogoutAccessToken :: Expired revocations were not purged (id: 1001): refused"},
        {"service account use noted", "before update on service_accounts", "select 1",
         [this] {
             std::string token, error;
             return logon_->IssueServiceAccessToken("worker", token, error);
         },
         "IssueServiceAccessToken :: last_used_at was not stored (id: 1001): refused"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Sql(Main(), c.rows);
        // The trigger is created after the rows are in place and refuses only one kind of
        // statement, so the main write of the operation still goes through. Its message,
        // "refused", must reappear at the end of the log line.
        Sql(Main(), std::string("create trigger refuse ") + c.refused +
                        " begin select raise(abort, 'refused'); end");
        EXPECT_TRUE(c.operation());
        EXPECT_NE(logs_.Error().find(c.logged), std::string::npos) << logs_.Error();
        // The next case creates a trigger of the same name, which would fail while this one
        // exists.
        Sql(Main(), "drop trigger refuse");
    }
}

// The contact state a logon stores beside it (the directory's last_seen) is bookkeeping in the
// same way; it is the directory's, which the area's fixture builds for the logon's
// announcements.
using LastSeenTest = mvtest::LogonAreaFixture;

TEST_F(LastSeenTest, FailedLastSeenWriteIsLogged) {
    // The row has to exist in the table itself, because an update that matches no row would not
    // fire the trigger below.
    Sql(Main(),
        "insert into clients (id, name, login, number, grants, type) values "
        "(1001, 'Alice', 'alice', 1, 1, 1)");
    Sql(Main(),
        "create trigger refuse before update of last_seen on clients begin select "
        "raise(abort, 'refused'); end");
    // The call returns normally although its write is refused, so the log line is the only trace
    // of the failure that is checked.
    directory_->SendChangeContactState(1001, true);
    EXPECT_NE(logs_.Error().find(
                  "SendChangeContactState :: last_seen was not stored (id: 1001): refused"),
              std::string::npos)
        << logs_.Error();
}

}  // namespace
