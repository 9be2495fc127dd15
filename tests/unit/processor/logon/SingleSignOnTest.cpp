#include "processor/logon/SSPIManager.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/ServerCtx.h"
#include "processor/logon/Logon.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdSsoNegotiate.h"
#include "support/DbTestUtil.h"
#include "support/LogonAreaFixture.h"
#include "support/Kdc.h"
#include "support/RecordingSession.h"
#include "support/Run.h"
#include "support/SessionFrames.h"

namespace {

using nlohmann::json;

TEST(ExtractSimpleUserTest, NameForms) {
    struct Case {
        const char* in;
        const char* user;
        bool ok;
        const char* error;
    };
    const Case kCases[] = {
        {"jsmith@CORP.EXAMPLE", "jsmith", true, ""},
        {"CORP\\jsmith", "jsmith", true, ""},
        {"corp/jsmith", "jsmith", true, ""},
        {"uid=jsmith,ou=people,dc=corp", "jsmith", true, ""},
        {"CN=John Smith+UID=js,OU=Staff", "John Smith", true, ""},
        {"  alice \t", "alice", true, ""},
        {"@alice", "@alice", true, ""},
        {"DOMAIN\\", "", false, ""},
        {" \r\n", "", false, "empty user string"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        std::string user, error;
        EXPECT_EQ(Auth::ExtractSimpleUser(c.in, user, error), c.ok);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(error, c.error);
    }
}

TEST(SSPIManagerTest, EntriesLiveOnlyWhileNegotiating) {
    Processor::SSPIManager store;
    auto session = mvtest::NewSession();
    EXPECT_FALSE(store.Update(session, Auth::ServerCtx{}));
    EXPECT_FALSE(store.Exists(session)) << "Update never inserts";
    store.Delete(session);
    store.Add(session);
    store.Add(session);
    EXPECT_TRUE(store.Exists(session));
    EXPECT_TRUE(store.Get(session).empty());
    store.Delete(session);
    EXPECT_FALSE(store.Exists(session));
}

// The store holds negotiations, not sessions: a session it holds an entry for is let go by its
// last owner all the same. The bounds count what is held, in all and per address, and a place
// comes back when its entry goes.
TEST(SSPIManagerTest, HoldsNoSessionAndBoundsWhatItHolds) {
    using Bounds = Processor::SSPIManager::Bounds;
    auto at = [](const char* ip) { return std::make_shared<mvtest::RecordingSession>(ip); };
    Processor::SSPIManager store;
    {
        std::shared_ptr<IWSSession> session = at("10.0.0.1");
        std::weak_ptr<IWSSession> watch = session;
        ASSERT_TRUE(store.Add(session));
        session.reset();
        EXPECT_TRUE(watch.expired()) << "the store keeps the session alive";
    }

    Processor::SSPIManager bounded;
    const Bounds bounds{.total = 3, .perAddress = 2};
    std::vector<std::shared_ptr<IWSSession>> s = {at("10.0.0.1"), at("10.0.0.1"),
                                                  at("10.0.0.1"), at("10.0.0.2"),
                                                  at("10.0.0.3")};
    EXPECT_TRUE(bounded.Add(s[0], bounds));
    EXPECT_TRUE(bounded.Add(s[1], bounds));
    EXPECT_TRUE(bounded.Add(s[1], bounds)) << "a session's own entry takes no second place";
    EXPECT_FALSE(bounded.Add(s[2], bounds)) << "past the address's bound";
    EXPECT_FALSE(bounded.Exists(s[2]));
    EXPECT_TRUE(bounded.Add(s[3], bounds));
    EXPECT_FALSE(bounded.Add(s[4], bounds)) << "past the bound in all";
    EXPECT_EQ(bounded.Size(), 3u);
    EXPECT_EQ(bounded.SizeOf("10.0.0.1"), 2u);

    bounded.Delete(s[0]);
    EXPECT_EQ(bounded.SizeOf("10.0.0.1"), 1u);
    EXPECT_TRUE(bounded.Add(s[2], bounds)) << "the deleted entry's place is free again";
    EXPECT_FALSE(bounded.Add(s[4], bounds));
    bounded.Delete(s[1]);
    EXPECT_TRUE(bounded.Add(s[4], bounds));
    for (const auto& session : s) bounded.Delete(session);
    EXPECT_EQ(bounded.Size(), 0u);
    EXPECT_EQ(bounded.SizeOf("10.0.0.1"), 0u);
}

// A negotiation whose acceptor has not learnt who the initiator is gives way past the total to a
// newcomer, the one waiting longest first; one that has (or whose step is under way) stays. The
// share of one peer is counted by its /64 and refuses whatever others wait.
TEST(SSPIManagerTest, NegotiationsWithoutProgressGiveWay) {
    using Bounds = Processor::SSPIManager::Bounds;
    auto at = [](const char* ip) {
        return std::shared_ptr<IWSSession>(std::make_shared<mvtest::RecordingSession>(ip));
    };
    Processor::SSPIManager store;
    const Bounds bounds{.total = 3, .perAddress = 2};
    auto quiet1 = at("10.0.0.1"), quiet2 = at("10.0.0.2"), known = at("10.0.0.3");
    auto newcomer = at("10.0.0.4"), stepping = at("10.0.0.5");
    for (const auto& s : {quiet1, quiet2, known}) ASSERT_TRUE(store.Add(s, bounds));
    ASSERT_TRUE(store.Update(quiet1, Auth::ServerCtx{}, false));
    ASSERT_TRUE(store.Update(quiet2, Auth::ServerCtx{}, false));
    ASSERT_TRUE(store.Update(known, Auth::ServerCtx{}, true));

    EXPECT_TRUE(store.Add(newcomer, bounds));
    EXPECT_FALSE(store.Exists(quiet1)) << "the longest waiting gave way";
    EXPECT_TRUE(store.Exists(quiet2) && store.Exists(known) && store.Exists(newcomer));
    EXPECT_EQ(store.Size(), 3u);
    EXPECT_TRUE(store.Add(stepping, bounds));
    EXPECT_FALSE(store.Exists(quiet2));
    EXPECT_EQ(store.GaveWay(), 2u);
    // The newcomers are in their first step, the other has shown its initiator: none gives way.
    EXPECT_FALSE(store.Add(quiet1, bounds));
    Auth::ServerCtx step = store.Get(stepping);
    ASSERT_TRUE(store.Update(stepping, std::move(step), false));
    EXPECT_TRUE(store.Add(quiet1, bounds)) << "its step over, a quiet one gives way again";
    EXPECT_FALSE(store.Exists(stepping));

    // One /64 holds its share of two, whatever waits elsewhere.
    Processor::SSPIManager shared;
    auto v6a = at("2001:db8::1"), v6b = at("2001:db8::2"), v6c = at("2001:db8::3");
    ASSERT_TRUE(shared.Add(v6a, bounds));
    ASSERT_TRUE(shared.Update(v6a, Auth::ServerCtx{}, false));
    ASSERT_TRUE(shared.Add(v6b, bounds));
    EXPECT_EQ(shared.SizeOf("2001:db8::ffff"), 2u);
    EXPECT_FALSE(shared.Add(v6c, bounds));
    EXPECT_TRUE(shared.Exists(v6a)) << "a refusal for the share makes no room";
    for (const auto& s : {v6a, v6b}) shared.Delete(s);
    EXPECT_EQ(shared.Size(), 0u);
}

// The session keeps what it is sent, after a close too.
std::shared_ptr<mvtest::RecordingSession> NewRecorder() {
    return std::make_shared<mvtest::RecordingSession>(
        mvtest::SessionOptions{.port = "40001", .keep_after_close = true});
}

// A real MIT KDC on loopback, a service key table for the server and a ticket for alice; the
// initiator is python3-gssapi. The logon area on its own (see LogonAreaFixture) accepts.
class SingleSignOnTest : public mvtest::LogonAreaFixture {
protected:
    void SetUp() override {
        LogonAreaFixture::SetUp();
        kdc_ = dir_.File("kdc");
        std::filesystem::create_directory(kdc_);
        ASSERT_TRUE(mvtest::StartKdc(kdc_)) << mvtest::RunCommand("cat " + kdc_ + "/kdc.log");
        ::setenv("KRB5_CONFIG", (kdc_ + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5_KTNAME", ("FILE:" + kdc_ + "/service.keytab").c_str(), 1);
    }
    void TearDown() override {
        mvtest::StopKdc(kdc_);
        ::unsetenv("KRB5_CONFIG");
        ::unsetenv("KRB5_KTNAME");
        LogonAreaFixture::TearDown();
    }
    std::string InitiatorToken() {
        return mvtest::RunCommand("KRB5_CONFIG=" + kdc_ + "/krb5.conf KRB5CCNAME=FILE:" + kdc_ +
                                  "/client.cc /usr/bin/python3 " + MV_SOURCE_DIR +
                                  "/tests/tools/gss_initiate.py");
    }
    void Negotiate(const std::shared_ptr<mvtest::RecordingSession>& s, const std::string& token) {
        logon_->SSONegotiate(s, Proto::SSO_NEGOTIATE_REQUEST::Command(1, "", token));
    }

    std::string kdc_;
};

TEST_F(SingleSignOnTest, KerberosLogonAndBadTokens) {
    // User registration belongs to the user subsystem; the principal is provisioned here.
    mvtest::Sql(Main(),
                "insert into clients (id, name, login, password, number, grants, type) "
                "values (1001, 'alice', 'alice@TEST.LOCAL', '', 1, 1, 1)");
    users_.AddUser(1001, Proto::MemberType::User, 1, "alice@TEST.LOCAL", "", "alice", {}, 1, 0);

    auto garbage = NewRecorder();
    Negotiate(garbage, "Z2FyYmFnZQ==");  // "garbage"
    json r = mvtest::LastFrame(*garbage, "sso_negotiate_response");
    EXPECT_EQ(r["status"], 3);
    EXPECT_EQ(r["error"], "gss_accept_sec_context");
    EXPECT_NE(r.value("err_code", 0u), 0u);
    EXPECT_FALSE(clients_.GetClient(garbage).id != -1);

    auto badBase64 = NewRecorder();
    Negotiate(badBase64, "not base64!");
    EXPECT_EQ(mvtest::LastFrame(*badBase64, "sso_negotiate_response")["status"], 3);

    const std::string token = InitiatorToken();
    ASSERT_FALSE(token.empty());
    auto s = NewRecorder();
    Negotiate(s, token);
    r = mvtest::LastFrame(*s, "sso_negotiate_response");
    ASSERT_EQ(r["status"], 1) << r.dump();
    EXPECT_EQ(r["user"], "alice@TEST.LOCAL");
    EXPECT_FALSE(r.value("out_token_b64", "").empty()) << "mutual authentication answers";
    const json answer = mvtest::LastFrame(*s, "connect_response");
    EXPECT_EQ(answer["result"], 1);
    EXPECT_EQ(answer["id"], 1001);
    EXPECT_TRUE(answer.contains("refresh_token"));

    // The garbage session may start afresh with a good token.
    Negotiate(garbage, InitiatorToken());
    EXPECT_EQ(mvtest::LastFrame(*garbage, "sso_negotiate_response")["status"], 1);
}

// Acceptor credentials from the service key table: a real handle, distinct on every call.
Auth::ServerCtx AcceptorContext() {
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                             GSS_C_NO_OID_SET, GSS_C_ACCEPT, &cred, nullptr, nullptr);
    EXPECT_EQ(major, static_cast<OM_uint32>(GSS_S_COMPLETE));
    Auth::ServerCtx ctx;
    ctx.AdoptCredentials(cred);
    return ctx;
}

bool IsLiveCredential(gss_cred_id_struct* cred) {
    OM_uint32 minor = 0;
    return gss_inquire_cred(&minor, cred, nullptr, nullptr, nullptr, nullptr) == GSS_S_COMPLETE;
}

// A second Add keeps the context the first one started (and the negotiation wrote into it);
// Delete releases the deleted session's context and leaves the others. A context never released
// shows as a leak in the sanitizer build.
TEST_F(SingleSignOnTest, StoreKeepsTheFirstContextAndDeleteReleasesOnlyItsOwn) {
    Processor::SSPIManager store;
    auto first = NewRecorder();
    auto second = NewRecorder();
    Auth::ServerCtx a = AcceptorContext();
    Auth::ServerCtx b = AcceptorContext();
    gss_cred_id_struct* const credA = a.credentials();
    gss_cred_id_struct* const credB = b.credentials();
    ASSERT_NE(credA, nullptr);
    ASSERT_NE(credA, credB);

    store.Add(first);
    ASSERT_TRUE(store.Update(first, std::move(a)));
    EXPECT_TRUE(a.empty()) << "the entry owns the handles now";
    store.Add(first);
    Auth::ServerCtx step = store.Get(first);
    EXPECT_EQ(step.credentials(), credA);
    ASSERT_TRUE(store.Update(first, std::move(step)));
    store.Add(second);
    ASSERT_TRUE(store.Update(second, std::move(b)));

    store.Delete(first);
    EXPECT_FALSE(store.Exists(first));
    EXPECT_TRUE(store.Get(first).empty());
    ASSERT_TRUE(store.Exists(second));
    step = store.Get(second);
    EXPECT_EQ(step.credentials(), credB);
    EXPECT_TRUE(IsLiveCredential(step.credentials()));
}

// A session that ends while a step holds its handles: the end leaves them to the step, which
// finds no entry to put them back into and releases them as their last owner.
TEST_F(SingleSignOnTest, AnEndDuringAStepLeavesTheHandlesToTheStep) {
    Processor::SSPIManager store;
    auto session = NewRecorder();
    ASSERT_TRUE(store.Add(session));
    ASSERT_TRUE(store.Update(session, AcceptorContext()));
    Auth::ServerCtx step = store.Get(session);
    ASSERT_NE(step.credentials(), nullptr);
    store.Delete(session);
    EXPECT_FALSE(store.Exists(session));
    EXPECT_TRUE(IsLiveCredential(step.credentials())) << "released under the step";
    EXPECT_FALSE(store.Update(session, std::move(step)));
    EXPECT_NE(step.credentials(), nullptr) << "a refused write-back leaves the step the owner";
    EXPECT_FALSE(store.Exists(session)) << "a step's write-back makes no entry";
}

}  // namespace
