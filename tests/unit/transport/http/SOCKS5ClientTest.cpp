/*
 * Runs SOCKS5Client against ScriptedPeers that play a proxy byte by byte, and at the end against a
 * real microsocks process. Connect only opens the TCP connection to the proxy; ConnectToTarget
 * then performs the greeting, the authentication if the proxy picks it, and the connect request,
 * and ConnectTo gathers what its callback reports. Handshake outcomes are checked from three
 * sides: the code and message, the bytes the peer received, and the log line that gives the exact
 * cause.
 */
#include "transport/http/SOCKS5Client.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/unit/transport/http/ProxyTestHelpers.h"
#include "tests/unit/transport/http/TestPeers.h"

namespace {

using namespace std::chrono_literals;
using TestPeers::Bytes;
using TestPeers::ConnectTo;
using TestPeers::kSOCKS5Proxy;
using TestPeers::ProxyAt;
using TestPeers::ScriptedPeer;
using TestPeers::TunnelResult;
using Transport::SOCKS5Client;

// Lets the cases with a silent proxy fail after 300 ms instead of the default limits. The limit
// for opening the connection is left as it is.
Transport::ProxyTimeouts ShortTimeouts() {
    Transport::ProxyTimeouts t;
    t.reply = 300ms;
    t.connectReply = 300ms;
    return t;
}

// CONNECT request for example.com:80 (11-byte name).
const std::string kRequest = Bytes({0x05, 0x01, 0x00, 0x03, 0x0B}) + "example.com" +
                             Bytes({0x00, 0x50});
const std::string kIPv4Reply = Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90});

TEST(SOCKS5ClientTest, PlaysTheHandshake) {
    using S = ScriptedPeer;
    // The second byte counts the methods offered: only 0 (no authentication) here, 0 and 2 (user
    // name and password) in withUser.
    const std::string noAuth = Bytes({0x05, 0x01, 0x00});
    const std::string withUser = Bytes({0x05, 0x02, 0x00, 0x02});
    // Both fields carry a length byte, so "u" and "pw" give 1 + 1 + 1 + 1 + 2 = 6 bytes, the size
    // the scripts expect.
    const std::string auth = Bytes({0x01, 0x01, 'u', 0x02, 'p', 'w'});
    // The explicit count keeps the 16 zero address bytes, which a string literal would end at. The
    // whole reply is 4 + 16 + 2 = 22 bytes.
    std::string ipv6Reply = Bytes({0x05, 0x00, 0x00, 0x04}) + std::string(16, '\0') + "\x01\x02";
    struct Case {
        const char* name;
        const char* user;
        std::vector<S::Step> script;
        std::string sent;  // what the proxy must have received
        int code;
        std::string message;
        // Many causes share one code and message, so only this line tells them apart.
        std::string log;
    };
    // Reported for every failure up to the method choice, a silent proxy included.
    const std::string wrong = "Wrong server - not a SOCKS5 proxy";
    const std::string failed = "Failed to send connect request";
    // Replies that must be rejected stop after the 4-byte header, so the client has to decide on
    // the header alone; waiting for an address would end in the timeout line instead. A domain
    // reply may have an empty name: 5, 0, 0, 3, 0, 0, 80 is header, length 0 and port. With both a
    // bad reserved byte and a failure code, the reserved byte is reported. The HTTP peer is logged
    // as version 0x48 because that is the letter H.
    const Case kCases[] = {
        {"no user", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()), S::Send(kIPv4Reply)},
         noAuth + kRequest, 200, "", "SOCKS5Client: Connect request successful"},
        {"user and password", "u",
         {S::Expect(4), S::Send(Bytes({5, 2})), S::Expect(6), S::Send(Bytes({1, 0})),
          S::Expect(kRequest.size()), S::Send(Bytes({5, 0, 0, 3, 0, 0, 80}))},
         withUser + auth + kRequest, 200, "", "SOCKS5Client: Authentication successful"},
        {"user set, proxy wants none", "u",
         {S::Expect(4), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()), S::Send(ipv6Reply)},
         withUser + kRequest, 200, "", "SOCKS5Client: Greeting successful, method: 0"},
        {"no acceptable method", "", {S::Expect(3), S::Send(Bytes({5, 0xFF}))}, noAuth, 408, wrong,
         "SOCKS5Client: No acceptable authentication method"},
        {"unexpected method", "", {S::Expect(3), S::Send(Bytes({5, 2}))}, noAuth, 408, wrong,
         "SOCKS5Client: Server chose unexpected method: 2"},
        {"wrong greeting version", "", {S::Expect(3), S::Send(Bytes({4, 0}))}, noAuth, 408, wrong,
         "SOCKS5Client: Invalid SOCKS version in greeting response: 0x04"},
        {"not a SOCKS peer", "", {S::Send("HTTP/1.1 400 Bad Request\r\n\r\n")}, noAuth, 408, wrong,
         "SOCKS5Client: Invalid SOCKS version in greeting response: 0x48"},
        {"authentication refused", "u",
         {S::Expect(4), S::Send(Bytes({5, 2})), S::Expect(6), S::Send(Bytes({1, 1}))},
         withUser + auth, 407, "Authentication failed",
         "SOCKS5Client: Authentication failed with status: 0x01"},
        {"wrong auth version", "u",
         {S::Expect(4), S::Send(Bytes({5, 2})), S::Expect(6), S::Send(Bytes({5, 0}))},
         withUser + auth, 407, "Authentication failed",
         "SOCKS5Client: Invalid auth version in response: 0x05"},
        {"connect refused", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()),
          S::Send(Bytes({5, 5, 0, 1}))},
         noAuth + kRequest, 408, failed, "SOCKS5Client: Connect request failed with code: 5"},
        {"reserved byte before code", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()),
          S::Send(Bytes({5, 5, 1, 1}))},
         noAuth + kRequest, 408, failed,
         "SOCKS5Client: Invalid reserved field in connect response: 0x01"},
        {"wrong reply version", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()),
          S::Send(Bytes({4, 0, 0, 1}))},
         noAuth + kRequest, 408, failed,
         "SOCKS5Client: Invalid SOCKS version in connect response: 0x04"},
        {"address type 2", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()),
          S::Send(Bytes({5, 0, 0, 2}))},
         noAuth + kRequest, 408, failed, "SOCKS5Client: Unsupported address type in response: 2"},
        {"closed inside the reply", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size()),
          S::Send(Bytes({5, 0, 0, 1, 127})), S::Close()},
         noAuth + kRequest, 408, failed, "SOCKS5Client: Read error: End of file"},
        {"silent after the greeting", "", {S::Expect(3)}, noAuth, 408, wrong,
         "SOCKS5Client: Read operation timed out"},
        {"silent after the request", "",
         {S::Expect(3), S::Send(Bytes({5, 0})), S::Expect(kRequest.size())}, noAuth + kRequest,
         408, failed, "SOCKS5Client: Read operation timed out"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        ScriptedPeer peer(c.script);
        boost::asio::io_context ioc;
        SOCKS5Client client(ioc, ShortTimeouts());
        // The password is given only together with a user name.
        client.Connect(ProxyAt(kSOCKS5Proxy, peer.Port(), c.user, c.user[0] ? "pw" : ""));
        ASSERT_TRUE(client.IsConnected());
        const TunnelResult r = ConnectTo(client, "example.com", 80);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        // The peer records bytes on its own thread, and one script answers without reading the
        // greeting first, so the bytes may arrive after the call has returned. A wait that runs
        // out shows up in the comparison below.
        peer.WaitReceived(c.sent.size(), std::chrono::seconds(2));
        EXPECT_EQ(peer.Received(), c.sent);
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        // A read timeout also closes the proxy connection, so it cannot be used for another
        // attempt.
        if (c.log == "SOCKS5Client: Read operation timed out") {
            EXPECT_FALSE(client.IsConnected());
        }
    }
}

TEST(SOCKS5ClientTest, ReadsNoByteBeyondTheReply) {
    ScriptedPeer peer({ScriptedPeer::Expect(3), ScriptedPeer::Send(Bytes({5, 0})),
                       ScriptedPeer::Expect(kRequest.size()),
                       ScriptedPeer::Send(Bytes({5, 0, 0, 3, 4}) + "bind" + "\x01\x02" + "T")});
    boost::asio::io_context ioc;
    SOCKS5Client client(ioc);
    client.Connect(ProxyAt(kSOCKS5Proxy, peer.Port()));
    ASSERT_EQ(ConnectTo(client, "example.com", 80).code, 200);
    char next = 0;
    // Had the handshake read past its reply, the T would be lost and this read would block, as the
    // peer sends nothing more.
    boost::asio::read(client.GetSocket(), boost::asio::buffer(&next, 1));
    EXPECT_EQ(next, 'T');
}

TEST(SOCKS5ClientTest, NeedsALiveProxyConnection) {
    mvtest::LogCapture logs(TestPeers::kClientLog);
    boost::asio::io_context ioc;
    SOCKS5Client client(ioc);
    // Unlike ProxyClient without a tunnel, this client does run the callback to report the
    // failure.
    EXPECT_EQ(ConnectTo(client, "example.com", 80).message, "Not connected to proxy");

    client.Connect(ProxyAt(kSOCKS5Proxy, TestPeers::FreePort()));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(logs.Contains("SOCKS5Client: Failed to connect to proxy: Connection refused"));
    EXPECT_EQ(ConnectTo(client, "example.com", 80).code, 408);

    // Disconnect is final: a later Connect succeeds but the handshake cannot run.
    ScriptedPeer peer({ScriptedPeer::Expect(3), ScriptedPeer::Send(Bytes({5, 0}))});
    // The second call must have no effect; the log check at the end would catch an error from
    // closing twice.
    client.Disconnect();
    client.Disconnect();
    client.Connect(ProxyAt(kSOCKS5Proxy, peer.Port()));
    ASSERT_TRUE(client.IsConnected());
    const TunnelResult r = ConnectTo(client, "example.com", 80);
    EXPECT_EQ(r.code, 408);
    EXPECT_EQ(r.message, "Wrong server - not a SOCKS5 proxy");
    EXPECT_FALSE(logs.Contains("Error closing socket"));
}

TEST(SOCKS5ClientTest, RefusesOverlongFieldsBeforeSending) {
    mvtest::LogCapture logs(TestPeers::kClientLog);
    // Choosing method 2 takes the client to the authentication step, where the user name is
    // encoded.
    ScriptedPeer peer({ScriptedPeer::Expect(4), ScriptedPeer::Send(Bytes({5, 2}))});
    boost::asio::io_context ioc;
    SOCKS5Client client(ioc, ShortTimeouts());
    // A length field is one byte, so 256 characters are one too many.
    client.Connect(ProxyAt(kSOCKS5Proxy, peer.Port(), std::string(256, 'u'), "pw"));
    const TunnelResult r = ConnectTo(client, "example.com", 80);
    EXPECT_EQ(r.code, 407);
    // The script answers only after reading all four greeting bytes, so they are recorded by the
    // time the client has its answer.
    EXPECT_EQ(peer.Received(), Bytes({5, 2, 0, 2}));  // the greeting only
}

TEST(SOCKS5ClientTest, TunnelsThroughMicrosocks) {
    auto proxy = TestPeers::StartMicrosocks("user", "secret");
    ASSERT_NE(proxy.port, 0) << proxy.process->Output();
    // The peer accepts a single connection. The wrong password fails before any connect request is
    // sent, which leaves that connection for the second case.
    ScriptedPeer target({ScriptedPeer::Expect(4), ScriptedPeer::Send("pong")});

    struct Case {
        const char* password;
        int code;
    };
    const Case kCases[] = {{"wrong", 407}, {"secret", 200}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.password);
        boost::asio::io_context ioc;
        SOCKS5Client client(ioc);
        client.Connect(ProxyAt(kSOCKS5Proxy, proxy.port, "user", c.password));
        ASSERT_TRUE(client.IsConnected());
        ASSERT_EQ(ConnectTo(client, "127.0.0.1", target.Port()).code, c.code);
        if (c.code != 200) continue;
        boost::asio::write(client.GetSocket(), boost::asio::buffer(std::string("ping")));
        std::string answer(4, '\0');
        boost::asio::read(client.GetSocket(), boost::asio::buffer(answer));
        EXPECT_EQ(answer, "pong");
        // The peer sends "pong" only after it has read four bytes, so no wait is needed here.
        EXPECT_EQ(target.Received(), "ping");
    }
}

}  // namespace
