/*
 * Drives Transport::ProxyClient through changes of settings and checks what becomes of the tunnel
 * it holds. ScriptedPeers on loopback play the proxies, and their WaitClosed shows from the far
 * end that an old tunnel's socket is gone, which the client's own IsConnected cannot tell. The
 * failure test reads captured log lines instead, because their prefix tells which tunnel class a
 * proxy type selected.
 */
#include "transport/http/ProxyClient.h"

#include <gtest/gtest.h>

#include "tests/unit/transport/http/ProxyTestHelpers.h"
#include "tests/unit/transport/http/TestPeers.h"

namespace {

using namespace std::chrono_literals;
using TestPeers::Bytes;
using TestPeers::kHTTPProxy;
using TestPeers::kSOCKS5Proxy;
using TestPeers::ProxyAt;
using TestPeers::ScriptedPeer;

TEST(ProxyClientTest, DefaultRecordOpensNoTunnel) {
    const Transport::ProxyConfig defaults;
    EXPECT_EQ(defaults, (Transport::ProxyConfig{0, "", 0, "", "", false}));
    Transport::ProxyConfig copy = ProxyAt(kSOCKS5Proxy, 1080);
    copy.user = "u";
    copy.password = "p";
    const Transport::ProxyConfig again = copy;
    EXPECT_EQ(again, copy);

    boost::asio::io_context ioc;
    Transport::ProxyClient client(ioc);
    client.Connect(defaults);
    EXPECT_FALSE(client.IsConnected());
    int calls = 0;
    // With no tunnel held the callback is not run at all, so a caller must not wait for it.
    client.ConnectToTarget("h", 1, [&](int, std::string_view) { ++calls; });
    EXPECT_EQ(calls, 0);
    client.Disconnect();
}

TEST(ProxyClientTest, EachConnectReplacesTheTunnel) {
    // An empty script accepts the connection and then only reads until the client closes it.
    ScriptedPeer httpProxy({});
    ScriptedPeer socksProxy({ScriptedPeer::Expect(3), ScriptedPeer::Send(Bytes({5, 0})),
                             ScriptedPeer::Expect(10),
                             ScriptedPeer::Send(Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}))});
    ScriptedPeer third({});
    boost::asio::io_context ioc;
    auto client = std::make_unique<Transport::ProxyClient>(ioc);

    client->Connect(ProxyAt(kHTTPProxy, httpProxy.Port()));
    EXPECT_TRUE(client->IsConnected());
    client->Connect(ProxyAt(kSOCKS5Proxy, socksProxy.Port()));
    EXPECT_TRUE(httpProxy.WaitClosed(5s));  // the HTTP CONNECT tunnel was destroyed
    EXPECT_TRUE(client->IsConnected());
    std::vector<int> codes;
    client->ConnectToTarget("1.2.3.4", 80, [&](int code, std::string_view) {
        codes.push_back(code);
    });
    EXPECT_EQ(codes, std::vector<int>{200});

    // Type 0 opens no new tunnel although ProxyAt sets enabled, yet the old one must still be
    // closed.
    client->Connect(ProxyAt(0, socksProxy.Port()));
    EXPECT_TRUE(socksProxy.WaitClosed(5s));
    EXPECT_FALSE(client->IsConnected());

    client->Connect(ProxyAt(kHTTPProxy, third.Port()));
    EXPECT_TRUE(client->IsConnected());
    client.reset();  // destruction closes the held tunnel
    EXPECT_TRUE(third.WaitClosed(5s));
}

TEST(ProxyClientTest, EachTunnelLogsItsOwnConnectFailure) {
    // With no time at all, the proxy's name cannot even be resolved.
    Transport::ProxyTimeouts instant;
    instant.connect = 0ms;
    struct Case {
        int32_t type;
        const char* log;
    };
    const Case kCases[] = {
        {kHTTPProxy, "HTTPProxyClient: Failed to resolve proxy host: Connection timed out"},
        {kSOCKS5Proxy, "SOCKS5Client: Failed to connect to proxy: Connection timed out"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.log);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        boost::asio::io_context ioc;
        Transport::ProxyClient client(ioc, instant);
        // Nothing listens on this port, but the zero limit runs out before a refusal could be
        // reported.
        client.Connect(ProxyAt(c.type, TestPeers::FreePort()));
        EXPECT_FALSE(client.IsConnected());
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
}

}  // namespace
