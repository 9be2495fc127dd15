/*
 * Plays both ends of a Kerberos sign-on through ClientStep and ServerStep and checks the tokens,
 * flags, names and errors they hand back. The suite starts one KDC, and before each test the
 * environment is pointed at its configuration, key table and ticket cache. The client's first
 * token goes to the server, whose answer goes back to the same client context and completes it. A
 * failed step returns false with the name of the GSS call in error and its status in code.
 */
#include "auth/ClientCtx.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/ServerCtx.h"
#include "common/Base64.h"
#include "support/Kdc.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

// Both sides of a single sign-on in one process, against a real MIT KDC on loopback (realm
// TEST.LOCAL, tests/tools/kdc_start.sh): the initiator takes alice's ticket from her cache, the
// acceptor the service key of host/localhost from its key table.
class ClientCtxTest : public ::testing::Test {
protected:
    // Runs once for the suite. The results are static because GoogleTest builds a new fixture
    // object for each test. A failed start is only recorded here and reported by SetUp, together
    // with the KDC's log.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<mvtest::TempDir>();
        kdc_ = dir_->path().string();
        started_ = mvtest::StartKdc(kdc_);
    }
    static void TearDownTestSuite() {
        // The KDC must stop before its directory is removed, since its log and configuration live
        // there.
        mvtest::StopKdc(kdc_);
        dir_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << mvtest::RunCommand("cat " + kdc_ + "/kdc.log");
        ::setenv("KRB5_CONFIG", (kdc_ + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5_KTNAME", ("FILE:" + kdc_ + "/service.keytab").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + kdc_ + "/client.cc").c_str(), 1);
    }
    void TearDown() override {
        // Runs even when a test ended early at an ASSERT, so a half-finished exchange does not
        // outlive its test.
        client_.Reset();
        server_.Reset();
        for (const char* name : {"KRB5_CONFIG", "KRB5_KTNAME", "KRB5CCNAME"}) ::unsetenv(name);
    }

    // The initiator's first token toward the test service, asserted to be made.
    std::string FirstToken() {
        // This is the GSS form of a host-based service, service@host, and stands for the key
        // host/localhost.
        client_.spn = "host@localhost";
        std::string token, error;
        bool cont = false;
        uint32_t code = 0;
        // An empty input token opens the exchange. The checks are EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(Auth::ClientStep(client_, "", token, cont, error, code)) << error << code;
        EXPECT_TRUE(cont) << "mutual authentication waits for the acceptor's answer";
        return token;
    }

    static inline std::unique_ptr<mvtest::TempDir> dir_;
    static inline std::string kdc_;
    static inline bool started_ = false;
    Auth::ClientCtx client_;
    Auth::ServerCtx server_;
};

TEST_F(ClientCtxTest, AKerberosTicketEstablishesBothSides) {
    const std::string first = FirstToken();
    ASSERT_FALSE(first.empty());
    ASSERT_NE(client_.context(), nullptr);

    std::string answer, principal, error;
    // Starts as true, so the check for false below proves that ServerStep has set it.
    bool cont = true;
    uint32_t code = 0;
    ASSERT_TRUE(Auth::ServerStep(server_, first, answer, cont, principal, error, code))
        << error << " " << code;
    EXPECT_FALSE(cont);
    EXPECT_EQ(principal, "alice@TEST.LOCAL");
    ASSERT_FALSE(answer.empty()) << "mutual authentication: the acceptor answers";
    std::string user;
    ASSERT_TRUE(Auth::ServerQueryUser(server_, user, error)) << error;
    EXPECT_EQ(user, "alice@TEST.LOCAL");

    // The acceptor's answer completes the initiator: nothing more to send.
    std::string last;
    // It has to be the same client_ that made the first token, because the answer only fits the
    // context held there.
    ASSERT_TRUE(Auth::ClientStep(client_, answer, last, cont, error, code)) << error << code;
    EXPECT_FALSE(cont);
    EXPECT_TRUE(last.empty());
    client_.Reset();
    EXPECT_EQ(client_.context(), nullptr);
}

TEST_F(ClientCtxTest, FailuresNameTheCallAndItsStatus) {
    // An empty answer means that the first step itself must fail. Otherwise the first step has to
    // succeed, and the second, fed with this answer, is the one that fails.
    struct Case {
        const char* name;
        const char* spn;
        const char* cache;   // the ticket cache of the first step; null: alice's
        std::string answer;  // the acceptor's answer given to the second step
        uint32_t code;       // the major status expected; 0: any failure
    };
    // "%%%" cannot be decoded and must give GSS_S_DEFECTIVE_TOKEN. The last row is valid Base64
    // around bytes that are no token, so it gets past the decoding, and its status is left open.
    const Case kCases[] = {
        {"a service the realm does not know", "HTTP@unknown.invalid", nullptr, "", 0},
        {"no ticket and no way to get one", "host@localhost", "/nonexistent/cache", "", 0},
        {"an answer that is not Base64", "host@localhost", nullptr, "%%%", GSS_S_DEFECTIVE_TOKEN},
        {"an answer that is no Kerberos token", "host@localhost", nullptr,
         Common::toBase64("not a token at all"), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.cache) ::setenv("KRB5CCNAME", (std::string("FILE:") + c.cache).c_str(), 1);
        client_.spn = c.spn;
        std::string token, error;
        bool cont = false;
        uint32_t code = 0;
        // The result is only stored here, and alice's cache is put back first, so a row with
        // another cache cannot affect the rows after it.
        const bool first = Auth::ClientStep(client_, "", token, cont, error, code);
        ::setenv("KRB5CCNAME", ("FILE:" + kdc_ + "/client.cc").c_str(), 1);
        if (c.answer.empty()) {
            EXPECT_FALSE(first);
        } else {
            ASSERT_TRUE(first) << error << " " << code;
            ASSERT_TRUE(cont);
            EXPECT_FALSE(Auth::ClientStep(client_, c.answer, token, cont, error, code));
        }
        EXPECT_EQ(error, "gss_init_sec_context");
        EXPECT_NE(code, 0u);
        if (c.code != 0) {
            EXPECT_EQ(code, c.code);
        }
        // In the rows that fail at the second step, token still held the first step's output, so a
        // failing step must clear it.
        EXPECT_TRUE(token.empty());
        // Drops the context, so that the next row opens a new exchange with its own service name.
        client_.Reset();
    }
}

TEST_F(ClientCtxTest, AnAcceptorWithoutAContextNamesNoUser) {
    std::string user, error;
    // No ServerStep has run on server_, so there is no context to ask for a name.
    EXPECT_FALSE(Auth::ServerQueryUser(server_, user, error));
    EXPECT_EQ(error, "gss_inquire_context");
    EXPECT_TRUE(user.empty());
}

}  // namespace
