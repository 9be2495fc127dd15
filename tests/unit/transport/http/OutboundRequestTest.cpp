#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/Slowdown.h"
#include "tests/unit/transport/http/TestPeers.h"
#include "transport/http/OutboundRequest.h"

namespace {

using namespace std::chrono_literals;
using Failure = Transport::OutboundResponse::Failure;
using TestPeers::Backlog;
using TestPeers::Process;
using Transport::OutboundRequest;
using Transport::OutboundResponse;
using Transport::OutboundStage;
using Transport::SendOutbound;

class OutboundRequestTest : public TestPeers::CertifiedServersTest {
protected:
    // A request to a loopback test server: loopback admitted, the test CA trusted.
    static OutboundRequest To(bool https, const std::string& host, uint16_t port,
                              const std::string& target) {
        OutboundRequest r;
        r.https = https;
        r.host = host;
        r.port = std::to_string(port);
        r.target = target;
        r.fields = {{"Host", host + ":" + r.port}, {"User-Agent", "outbound-test"}};
        r.policy.allowLoopback = true;
        r.trustStoreFile = dir_ + "/ca.pem";
        return r;
    }

};

// The request goes out as given, over plain HTTP and verified HTTPS, and the answer comes back
// whole, in both reading forms and each body framing, within the body limit.
TEST_F(OutboundRequestTest, SendsTheRequestAndReadsTheAnswer) {
    struct Case {
        const char* name;
        bool https;
        std::string target;
        Transport::ResponseForm form;
        int status;
        std::string body;
        std::string firstLine;
    };
    using Transport::ResponseForm;
    const Case kCases[] = {
        {"plain status", false, "/status/503", ResponseForm::kMessage, 503, "status 503", ""},
        {"TLS status", true, "/status/201", ResponseForm::kMessage, 201, "status 201", ""},
        {"TLS chunked", true, "/chunked/1000", ResponseForm::kMessage, 200, std::string(1000, 'z'),
         ""},
        // Over TLS only a close_notify could end such a body, which this server does not send.
        {"framed by the close", false, "/nolength/300", ResponseForm::kMessage, 200,
         std::string(300, 'y'), ""},
        {"body at the limit", false, "/bytes/65536", ResponseForm::kMessage, 200,
         std::string(65536, 'x'), ""},
        {"status line only", true, "/status/410", ResponseForm::kStatusLine, 410, "",
         "HTTP/1.1 410 Gone"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OutboundRequest r = To(c.https, c.https ? "localhost" : "127.0.0.1",
                               c.https ? tlsPort_ : plainPort_, c.target);
        r.form = c.form;
        const OutboundResponse answer = SendOutbound(r);
        EXPECT_EQ(answer.failure, Failure::kNone)
            << Transport::FailureName(answer.failure) << ": " << answer.error;
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.firstLine, c.firstLine);
    }

    // The fields in their order, Content-Length last, the body, and every stage in its turn.
    OutboundRequest r = To(true, "127.0.0.1", tlsPort_, "/echo");
    r.method = "POST";
    r.body = "a body";
    std::vector<std::pair<OutboundStage, size_t>> stages;
    r.onStage = [&](OutboundStage stage, size_t written) { stages.emplace_back(stage, written); };
    const OutboundResponse answer = SendOutbound(r);
    ASSERT_EQ(answer.failure, Failure::kNone)
        << Transport::FailureName(answer.failure) << ": " << answer.error;
    const auto echo = nlohmann::json::parse(answer.body);
    EXPECT_EQ(echo.at("method"), "POST");
    EXPECT_EQ(echo.at("body"), "a body");
    EXPECT_EQ(echo.at("headers"),
              nlohmann::json::parse(R"([["Host", "127.0.0.1:)" + std::to_string(tlsPort_) +
                                    R"("], ["User-Agent", "outbound-test"],
                                          ["Content-Length", "6"]])"));
    const std::vector<std::pair<OutboundStage, size_t>> kStages = {
        {OutboundStage::kResolve, 0},
        {OutboundStage::kConnect, 0},
        {OutboundStage::kHandshake, 0},
        {OutboundStage::kWrite, 0},
        {OutboundStage::kRead, answer.written}};
    EXPECT_EQ(stages, kStages);
    EXPECT_GT(answer.written, r.body.size());
}

// A body or head over its limit is refused, however the body is framed.
TEST_F(OutboundRequestTest, AnAnswerOverItsLimitIsRefused) {
    for (const char* target : {"/bytes/65537", "/chunked/65537", "/nolength/65537"}) {
        SCOPED_TRACE(target);
        OutboundRequest r = To(true, "localhost", tlsPort_, target);
        r.limits.bodyBytes = 65536;
        const OutboundResponse answer = SendOutbound(r);
        EXPECT_EQ(answer.failure, Failure::kTooLarge)
            << Transport::FailureName(answer.failure) << answer.error;
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.body, "");
    }
    OutboundRequest r = To(false, "127.0.0.1", plainPort_, "/echo");
    r.limits.headerBytes = 40;  // less than the answer's head
    EXPECT_EQ(SendOutbound(r).failure, Failure::kTooLarge);
}

// Only a certificate that the trusted CAs vouch for, for the name asked for, is accepted.
TEST_F(OutboundRequestTest, ACertificateThatDoesNotVerifyIsRefused) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        std::string trustStore;  // "" keeps the test CA
        Failure failure;
    };
    const Case kCases[] = {
        {"signed by the CA, by name", "localhost", tlsPort_, "", Failure::kNone},
        {"signed by the CA, by address", "127.0.0.1", tlsPort_, "", Failure::kNone},
        {"self-signed", "localhost", selfSignedPort_, "", Failure::kHandshake},
        {"for another name", "localhost", otherNamePort_, "", Failure::kHandshake},
        {"the system store does not know the CA", "localhost", tlsPort_, "system",
         Failure::kHandshake},
        {"a trust store that cannot be read", "localhost", tlsPort_, "missing",
         Failure::kTrustStore},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OutboundRequest r = To(true, c.host, c.port, "/status/200");
        if (c.trustStore == "system") r.trustStoreFile.clear();
        if (c.trustStore == "missing") r.trustStoreFile = dir_ + "/no-such-file.pem";
        const OutboundResponse answer = SendOutbound(r);
        EXPECT_EQ(answer.failure, c.failure)
            << Transport::FailureName(answer.failure) << ": " << answer.error;
        EXPECT_EQ(answer.status, c.failure == Failure::kNone ? 200 : 0);
        if (c.failure == Failure::kHandshake) {
            EXPECT_NE(answer.error.find("certificate"), std::string::npos) << answer.error;
            EXPECT_EQ(answer.written, 0u);
        }
    }
}

// The address rule decides before anything is connected; the operator's own rule reaches what
// the policy would refuse. Malformed requests are not sent at all.
TEST_F(OutboundRequestTest, NothingIsConnectedForARefusedOrMalformedRequest) {
    Backlog listener;
    struct Case {
        const char* name;
        std::function<void(OutboundRequest&)> change;
        Failure failure;
        int connections;
    };
    const Case kCases[] = {
        {"loopback under the default policy", [](OutboundRequest& r) { r.policy = {}; },
         Failure::kRefused, 0},
        {"loopback by name under the default policy",
         [](OutboundRequest& r) {
             r.policy = {};
             r.host = "localhost";
         },
         Failure::kRefused, 0},
        {"any address by the operator's rule",
         [](OutboundRequest& r) {
             r.policy = {};
             r.peers = Transport::PeerRule::kAnyAddress;
         },
         Failure::kRead, 1},
        {"a line break in a field", [](OutboundRequest& r) { r.fields[1].second = "a\r\nB: c"; },
         Failure::kRequest, 0},
        {"a space in the target", [](OutboundRequest& r) { r.target = "/a b"; }, Failure::kRequest,
         0},
        {"a port the resolver would wrap", [](OutboundRequest& r) { r.port = "65536"; },
         Failure::kRequest, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OutboundRequest r =
            To(false, "127.0.0.1", static_cast<uint16_t>(std::stoi(listener.Port())), "/");
        r.limits.read = 100ms;  // the listener never answers
        c.change(r);
        const OutboundResponse answer = SendOutbound(r);
        EXPECT_EQ(answer.failure, c.failure)
            << Transport::FailureName(answer.failure) << ": " << answer.error;
        EXPECT_EQ(listener.Taken(), c.connections);
    }
}

// A peer that stalls in one stage fails the request in that stage, once that stage's limit (or
// the whole request's) has passed, not much later. Resolution has no stall here: the test
// resolves only loopback names, which come from the hosts file.
TEST_F(OutboundRequestTest, EachStageRunsOutOfTime) {
    // Accepts connections in the kernel, never in the program: no TLS answer, no reading once
    // the buffers are full, no HTTP answer.
    Backlog silent;
    // Its queue full, it leaves new connection attempts unanswered.
    Backlog full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(full.Port())));
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fillers.push_back(fd);
    }

    static constexpr std::chrono::milliseconds kShort{300};
    struct Case {
        const char* name;
        bool https;
        const Backlog& peer;
        std::string body;
        Transport::OutboundLimits limits;
        Failure failure;
    };
    auto only = [](std::chrono::milliseconds Transport::OutboundLimits::*stage) {
        Transport::OutboundLimits l;
        l.resolve = l.connect = l.handshake = l.write = l.read = 20s;
        l.*stage = kShort;
        return l;
    };
    Transport::OutboundLimits whole = only(&Transport::OutboundLimits::resolve);
    whole.resolve = 20s;
    whole.overall = kShort;
    const Case kCases[] = {
        {"connect", false, full, "", only(&Transport::OutboundLimits::connect), Failure::kConnect},
        {"handshake", true, silent, "", only(&Transport::OutboundLimits::handshake),
         Failure::kHandshake},
        // More than the socket buffers of both ends take.
        {"write", false, silent, std::string(64u << 20, 'w'),
         only(&Transport::OutboundLimits::write), Failure::kWrite},
        {"read", false, silent, "", only(&Transport::OutboundLimits::read), Failure::kRead},
        {"the whole request", true, silent, "", whole, Failure::kHandshake},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OutboundRequest r =
            To(c.https, "127.0.0.1", static_cast<uint16_t>(std::stoi(c.peer.Port())), "/");
        r.method = c.body.empty() ? "GET" : "POST";
        r.body = c.body;
        r.limits = c.limits;
        const auto started = std::chrono::steady_clock::now();
        const OutboundResponse answer = SendOutbound(r);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(answer.failure, c.failure)
            << Transport::FailureName(answer.failure) << ": " << answer.error;
        EXPECT_TRUE(answer.timedOut) << answer.error;
        EXPECT_GE(took, kShort - 10ms);
        // The slack is for a loaded machine (and a sanitizer's runtime), not for the limit.
        EXPECT_LT(took, kShort + mvtest::Scaled(5s));
    }
    for (int fd : fillers) close(fd);
}

}  // namespace
