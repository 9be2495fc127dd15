/*
 * Checks the HTTP proxy client from the text of its CONNECT request to a working tunnel. Two tests
 * call the static helpers directly, without a socket. The others connect a client to a proxy on
 * this machine, ask it for a target through ConnectTo and compare the code and message it reports.
 * Scripted peers play exact replies and record what arrived, while tinyproxy shows that a real
 * proxy accepts the same requests. The order is fixed: Connect must succeed before a tunnel is
 * requested, and the socket carries target data only after code 200.
 */
#include "transport/http/HTTPProxyClient.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/unit/transport/http/ProxyTestHelpers.h"
#include "tests/unit/transport/http/TestPeers.h"

namespace {

using namespace std::chrono_literals;
using TestPeers::ConnectTo;
using TestPeers::kHTTPProxy;
using TestPeers::ProxyAt;
using TestPeers::ScriptedPeer;
using TestPeers::TunnelResult;
using Transport::HTTPProxyClient;

TEST(HTTPProxyClientTest, BuildsTheConnectRequest) {
    // With user and password both empty, the request has no Proxy-Authorization field. A user name
    // alone is enough to add one, as the next call shows.
    EXPECT_EQ(HTTPProxyClient::BuildConnectRequest("example.com", 8080, "", ""),
              "CONNECT example.com:8080 HTTP/1.1\r\nHost: example.com:8080\r\n"
              "Proxy-Connection: Keep-Alive\r\nUser-Agent: Meridvolta/1.0\r\n\r\n");
    // An IPv6 literal is bracketed, or its port could not be told from its last group.
    EXPECT_EQ(HTTPProxyClient::BuildConnectRequest("::1", 443, "u", ""),
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Connection: Keep-Alive\r\n"
              "User-Agent: Meridvolta/1.0\r\nProxy-Authorization: Basic dTo=\r\n\r\n");
    EXPECT_NE(HTTPProxyClient::BuildConnectRequest("h", 1, "user", "secret")
                  .find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"),
              std::string::npos);
}

TEST(HTTPProxyClientTest, ParsesTheStatusLine) {
    struct Case {
        const char* head;
        int code;
    };
    // A status counts only if it is a number on the first line. The row with 200 on its second
    // line must therefore give 0, as must an empty head and a number too large for an int. The
    // reason text may be missing, as in the 407 row.
    const Case kCases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.1 201 Created\r\nX: 1\r\n\r\n", 201},
        {"HTTP/1.1 407\r\n\r\n", 407},
        {"HTTP/1.1 abc\r\n\r\n", 0},
        {"HTTP/1.1\r\n200 on the next line\r\n\r\n", 0},
        {"", 0},
        {"HTTP/1.1 99999999999999 x\r\n\r\n", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(HTTPProxyClient::ParseStatusCode(c.head), c.code);
    }
}

TEST(HTTPProxyClientTest, AnswersTheProxyReply) {
    struct Case {
        const char* name;
        // What the peer does, in order, once the client has connected.
        std::vector<ScriptedPeer::Step> script;
        int code;
        std::string message;
        // Empty means that the log is not checked for this row.
        std::string log;
    };
    const std::string request = HTTPProxyClient::BuildConnectRequest("target.test", 8443, "", "");
    // The peer waits for the blank line that ends the request before it answers, so the reply
    // cannot overtake the request.
    auto reply = [&](std::string text) {
        return std::vector<ScriptedPeer::Step>{ScriptedPeer::ExpectUntil("\r\n\r\n"),
                                               ScriptedPeer::Send(std::move(text))};
    };
    // When a status line was read, the code is the proxy's own, or 0 if it held no number. When
    // reading the head failed, the client reports 400 itself, even in the row where a 200 line had
    // already arrived but the blank line had not. Of the answers here, just 200 opens a tunnel;
    // 201 is passed on as a failure.
    const Case kCases[] = {
        {"200 with HTTP/1.0", reply("HTTP/1.0 200 OK\r\n\r\n"), 200, "",
         "HTTPProxyClient: CONNECT request successful to target.test:8443"},
        {"407", reply("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), 407,
         "HTTP proxy requires authentication (407)",
         "HTTPProxyClient: CONNECT request failed: HTTP proxy requires authentication (407)"},
        {"201 is no tunnel", reply("HTTP/1.1 201 Created\r\n\r\n"), 201,
         "HTTP proxy returned status: 201",
         "HTTPProxyClient: CONNECT request failed: HTTP proxy returned status: 201"},
        {"no number", reply("HTTP/1.1 OK\r\n\r\n"), 0, "HTTP proxy returned status: 0", ""},
        {"closed before the end of the head",
         {ScriptedPeer::ExpectUntil("\r\n\r\n"), ScriptedPeer::Send("HTTP/1.1 200 OK\r\n"),
          ScriptedPeer::Close()},
         400, "Failed to read response: End of file",
         "HTTPProxyClient: Failed to read response: End of file"},
        {"endless head", reply(std::string(HTTPProxyClient::kMaxReplyHead + 100, 'a')), 400,
         "Failed to read response: Message too long", ""},
        {"silent proxy", {ScriptedPeer::ExpectUntil("\r\n\r\n")}, 400,
         "Failed to read response: Connection timed out", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Set up before the client exists, so that it is in place for everything the client logs.
        mvtest::LogCapture logs(TestPeers::kClientLog);
        ScriptedPeer peer(c.script);
        boost::asio::io_context ioc;
        Transport::ProxyTimeouts timeouts;
        // The silent proxy row has to wait this limit out, so it is kept short.
        timeouts.connectReply = 300ms;
        HTTPProxyClient client(ioc, timeouts);
        client.Connect(ProxyAt(kHTTPProxy, peer.Port()));
        ASSERT_TRUE(client.IsConnected());
        const TunnelResult r = ConnectTo(client, "target.test", 8443);
        // The result must be reported exactly once, on success and on failure alike.
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        // The peer may still be taking in the request when the client has its result, so wait for
        // the full length before comparing.
        peer.WaitReceived(request.size(), std::chrono::seconds(2));
        // If fewer bytes arrived, substr returns just those, and the comparison fails instead of
        // throwing.
        EXPECT_EQ(peer.Received().substr(0, request.size()), request);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        }
    }
}

TEST(HTTPProxyClientTest, LeavesTheTargetsFirstBytesOnTheSocket) {
    // The head and the target's first bytes go out in one send, so they can reach the client
    // together. A client that read past the blank line would swallow the start of the tunnel's
    // data.
    ScriptedPeer peer({ScriptedPeer::ExpectUntil("\r\n\r\n"),
                       ScriptedPeer::Send("HTTP/1.1 200 Connection established\r\nVia: t\r\n\r\n"
                                          "first bytes")});
    boost::asio::io_context ioc;
    HTTPProxyClient client(ioc);
    client.Connect(ProxyAt(kHTTPProxy, peer.Port()));
    ASSERT_EQ(ConnectTo(client, "t", 1).code, 200);
    // Exactly the length of "first bytes": read returns once the buffer is full, so all 11 bytes
    // must still be on the socket.
    std::string data(11, '\0');
    boost::asio::read(client.GetSocket(), boost::asio::buffer(data));
    EXPECT_EQ(data, "first bytes");
    EXPECT_TRUE(client.IsConnected());
}

TEST(HTTPProxyClientTest, FailsWithoutAProxyConnection) {
    mvtest::LogCapture logs(TestPeers::kClientLog);
    boost::asio::io_context ioc;
    HTTPProxyClient client(ioc);
    TunnelResult r = ConnectTo(client, "t", 1);  // before Connect
    EXPECT_EQ(r.code, 408);
    EXPECT_EQ(r.message, "Not connected to proxy");
    // Asking for a tunnel before Connect is reported to the caller but not logged.
    EXPECT_EQ(logs.Text(), "");

    client.Connect(ProxyAt(kHTTPProxy, TestPeers::FreePort()));  // nothing listens there
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(logs.Contains("HTTPProxyClient: Failed to connect to proxy: Connection refused"))
        << logs.Text();
    r = ConnectTo(client, "t", 1);
    EXPECT_EQ(r.code, 408);

    ScriptedPeer peer({ScriptedPeer::ExpectUntil("\r\n\r\n")});
    // The same client connects again after its failed attempt.
    client.Connect(ProxyAt(kHTTPProxy, peer.Port()));
    ASSERT_TRUE(client.IsConnected());
    // Placed in the request as it stands, this host would end its line early and add a field of
    // its own.
    r = ConnectTo(client, "bad\r\nX-Injected: 1", 1);  // never reaches the wire
    EXPECT_EQ(r.code, 400);
    client.Disconnect();
    // A second Disconnect must do no harm.
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(ConnectTo(client, "t", 1).message, "Not connected to proxy");
    // The peer did accept a connection, so an empty record shows that the malformed request was
    // stopped before any byte was sent.
    EXPECT_EQ(peer.Received(), "");
}

// A target named by its IPv6 address is reached through a real proxy, which reads the address
// and the port from the CONNECT line.
TEST(HTTPProxyClientTest, TinyproxyReachesAnIPv6Target) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back below.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // GTEST_SKIP returns from the test, so the socket is closed first.
        close(listener);
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    // From here on the kernel completes connections by itself, so the proxy can reach the target
    // before accept4 is called.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin6_port);

    const std::string dir = TestPeers::MakeTempDir();
    auto proxy = TestPeers::StartTinyproxy(dir, "", "");
    ASSERT_NE(proxy.port, 0) << proxy.process->Output();
    boost::asio::io_context ioc;
    HTTPProxyClient client(ioc);
    client.Connect(ProxyAt(kHTTPProxy, proxy.port));
    ASSERT_TRUE(client.IsConnected());
    const TunnelResult r = ConnectTo(client, "::1", port);
    EXPECT_EQ(r.code, 200) << r.message;
    // The tunnel ends at the target: what the client sends arrives there.
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    boost::asio::write(client.GetSocket(), boost::asio::buffer(std::string("ping")));
    char got[4] = {};
    // TCP may deliver the four bytes in pieces; MSG_WAITALL waits for all of them.
    EXPECT_EQ(recv(accepted, got, sizeof(got), MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    close(accepted);
    close(listener);
    std::filesystem::remove_all(dir);
}

TEST(HTTPProxyClientTest, TinyproxyRefusesWrongCredentials) {
    const std::string dir = TestPeers::MakeTempDir();
    auto proxy = TestPeers::StartTinyproxy(dir, "user", "secret");
    ASSERT_NE(proxy.port, 0) << proxy.process->Output();
    // The target needs no script: a tunnel is open once the proxy has connected to it.
    ScriptedPeer target({});

    struct Case {
        const char* user;
        const char* password;
        int code;
    };
    // tinyproxy answers a missing Proxy-Authorization with 407 and a wrong one with 401.
    const Case kCases[] = {{"user", "secret", 200}, {"", "", 407}, {"user", "wrong", 401}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.password);
        // Each row gets a new client and connection, so one refusal cannot affect the next row.
        boost::asio::io_context ioc;
        HTTPProxyClient client(ioc);
        client.Connect(ProxyAt(kHTTPProxy, proxy.port, c.user, c.password));
        ASSERT_TRUE(client.IsConnected());
        EXPECT_EQ(ConnectTo(client, "127.0.0.1", target.Port()).code, c.code);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
