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
    Auth::ServerCtx none;
    store.Update(session, none);
    EXPECT_FALSE(store.Exists(session)) << "Update never inserts";
    store.Delete(session);
    store.Add(session);
    store.Add(session);
    EXPECT_TRUE(store.Exists(session));
    EXPECT_EQ(store.Get(session).context, nullptr);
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
    ctx.credentials = cred;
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
    const Auth::ServerCtx a = AcceptorContext();
    const Auth::ServerCtx b = AcceptorContext();
    ASSERT_NE(a.credentials, nullptr);
    ASSERT_NE(a.credentials, b.credentials);

    store.Add(first);
    store.Update(first, a);
    store.Add(first);
    EXPECT_EQ(store.Get(first).credentials, a.credentials);
    store.Add(second);
    store.Update(second, b);
    EXPECT_EQ(store.Get(second).credentials, b.credentials);

    store.Delete(first);
    EXPECT_FALSE(store.Exists(first));
    EXPECT_EQ(store.Get(first).credentials, nullptr);
    ASSERT_TRUE(store.Exists(second));
    EXPECT_TRUE(IsLiveCredential(store.Get(second).credentials));
}

// A session that ends while a step works on a copy of its handles: the end leaves them to the
// step, which finds no entry to write them back to and releases them itself.
TEST_F(SingleSignOnTest, AnEndDuringAStepLeavesTheHandlesToTheStep) {
    Processor::SSPIManager store;
    auto session = NewRecorder();
    ASSERT_TRUE(store.Add(session));
    ASSERT_TRUE(store.Update(session, AcceptorContext()));
    Auth::ServerCtx copy = store.Begin(session);
    ASSERT_NE(copy.credentials, nullptr);
    store.Delete(session);
    EXPECT_FALSE(store.Exists(session));
    EXPECT_TRUE(IsLiveCredential(copy.credentials)) << "released under the step";
    EXPECT_FALSE(store.Update(session, copy));
    EXPECT_FALSE(store.Exists(session)) << "a step's write-back makes no entry";
    copy.Reset();
}

}  // namespace
