/*
 * Runs an HTTP client against servers on loopback, scripted peers and proxy programs, and checks
 * the body it returns, the errors it reports and the lines it logs. The usual path is to start the
 * peer, build a client with an error callback, call Connect, then Request, and compare what was
 * recorded. Connect hands no result to the tests, so a failed set-up shows through the callback,
 * the log and IsConnected, and the Request after it must return an empty string. The certificate
 * directory and server ports come from the fixture, while the table loops make a new log capture,
 * recorder and client per row, so counts start at zero.
 */
#include "transport/http/HTTPClient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/transport/http/ProxyTestHelpers.h"
#include "tests/unit/transport/http/TestPeers.h"

namespace {

using namespace std::chrono_literals;
using TestPeers::Process;
using TestPeers::kHTTPProxy;
using TestPeers::kSOCKS5Proxy;
using TestPeers::ProxyAt;
using TestPeers::ScriptedPeer;
using Transport::HTTPClient;

// Keeps the reported errors in the order they came. The callback captures this, so the object must
// stay in place and outlive the client that holds the callback; the tests declare it before the
// client, which makes it the later of the two to be destroyed.
struct Errors {
    std::vector<std::pair<int, std::string>> calls;
    HTTPClient::ErrorCallback Callback() {
        return [this](int code, std::string_view message) {
            // The text is copied out of the view, because the tests read it long after the call
            // has returned and the view's storage may be gone by then.
            calls.emplace_back(code, std::string(message));
        };
    }
};

// Returns the fields as a list of pairs, not a map, so that the order of the fields and any
// repeated name survive for the comparison. A missing key or element makes at() throw, which fails
// the test instead of giving a short list.
std::vector<std::pair<std::string, std::string>> HeadersOf(const nlohmann::json& echo) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : echo.at("headers")) out.emplace_back(h.at(0), h.at(1));
    return out;
}

// One exchange through a proxy. The message and log are compared only when code is not zero, so
// rows for working exchanges leave both empty.
struct ProxyCase {
    const char* name;
    const char* scheme;
    const char* user;
    const char* password;
    int code;  // 0: the exchange works
    std::string message;
    std::string log;
};

class HTTPClientTest : public TestPeers::CertifiedServersTest {
protected:
    // Trusts the fixture's CA file, without which the test servers' certificates do not verify.
    // This helper and the two URL builders are static because ExpectThroughProxy is, so the
    // fixture members they read have to be static as well.
    static Transport::HTTPClientOptions TrustTestCA() {
        Transport::HTTPClientOptions o;
        o.trustStoreFile = dir_ + "/ca.pem";
        return o;
    }
    static std::string PlainURL() { return "http://127.0.0.1:" + std::to_string(plainPort_); }
    // The host in the URL is also the name the certificate is checked against, so changing it here
    // can turn a working TLS case into a hostname mismatch.
    static std::string TLSURL(uint16_t port) { return "https://localhost:" + std::to_string(port); }

    // Sends POST /echo through the proxy for each case. A working exchange echoes the URL's
    // host as the Host field; a failing one returns nothing, leaves the client unconnected,
    // reports the case's error once and logs its line. Plain HTTP goes to plainHost, HTTPS to
    // localhost.
    static void ExpectThroughProxy(int32_t type, uint16_t proxyPort, const std::string& plainHost,
                                   const std::vector<ProxyCase>& cases) {
        for (const ProxyCase& c : cases) {
            SCOPED_TRACE(c.name);
            mvtest::LogCapture logs(TestPeers::kClientLog);
            Errors errors;
            HTTPClient client(ProxyAt(type, proxyPort, c.user, c.password), errors.Callback(),
                              TrustTestCA());
            const bool https = std::string(c.scheme) == "https";
            const std::string host = (https ? std::string("localhost") : plainHost) + ":" +
                                     std::to_string(https ? tlsPort_ : plainPort_);
            client.Connect(std::string(c.scheme) + "://" + host);
            const std::string body = client.Request("/echo", "POST", "");
            if (c.code == 0) {
                // A fatal assertion leaves this helper only. The remaining cases are skipped, but
                // the calling test goes on and can still remove its temporary directory.
                ASSERT_FALSE(body.empty()) << logs.Text();
                const auto echo = nlohmann::json::parse(body);
                EXPECT_EQ(HeadersOf(echo).at(0),
                          (std::pair<std::string, std::string>("Host", host)));
                EXPECT_TRUE(errors.calls.empty());
                continue;
            }
            EXPECT_EQ(body, "");
            EXPECT_FALSE(client.IsConnected());
            // Has to be fatal: the next line indexes the first element, which does not exist if
            // nothing was reported.
            ASSERT_EQ(errors.calls.size(), 1u);
            EXPECT_EQ(errors.calls[0], (std::pair<int, std::string>(c.code, c.message)));
            EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        }
    }

};

// Compares the complete field list, order included, so one extra, missing or moved field fails the
// row. Content-Length is present for a POST even when the body is empty, and for other methods
// only with a body: "PUT" with "xyz" goes out as a GET with length 3, while "post" without a body
// carries no length at all.
TEST_F(HTTPClientTest, SendsOnlyTheNamedHeaderFields) {
    const std::string host = "127.0.0.1:" + std::to_string(plainPort_);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const Fields base{{"Host", host}, {"User-Agent", "Meridvolta-HTTPClient/1.0"}};
    auto with = [&](const std::string& length) {
        Fields f = base;
        f.emplace_back("Content-Length", length);
        return f;
    };
    struct Case {
        const char* method;
        const char* body;
        const char* sentMethod;
        Fields fields;
    };
    const Case kCases[] = {
        {"GET", "", "GET", base},
        {"POST", "", "POST", with("0")},
        {"POST", "a=1&b=2", "POST", with("7")},
        {"post", "", "GET", base},  // only "POST" exactly is a POST
        {"PUT", "xyz", "GET", with("3")},
    };
    HTTPClient client(Transport::ProxyConfig{});
    client.Connect(PlainURL());
    for (const Case& c : kCases) {  // one connection carries every exchange
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        const auto echo = nlohmann::json::parse(client.Request("/echo", c.method, c.body));
        EXPECT_EQ(echo.at("method"), c.sentMethod);
        EXPECT_EQ(HeadersOf(echo), c.fields);
        EXPECT_EQ(echo.at("body"), c.body);
    }
}

// Both /empty and /status/404 return an empty string, so a caller tells them apart by LastStatus
// and the callback, where the HTTP status itself is the error code. The 302 row gives back its own
// body and status with no error, which shows that the redirect is not followed.
TEST_F(HTTPClientTest, ReportsTheStatusAndFailsOnErrors) {
    struct Case {
        const char* target;
        std::string body;
        int status;
        int errorCode;  // 0: no error reported
        std::string log;
    };
    const Case kCases[] = {
        {"/bytes/10", std::string(10, 'x'), 200, 0, ""},
        {"/empty", "", 200, 0, ""},
        {"/status/302", "status 302", 302, 0, ""},
        {"/chunked/1001", std::string(1001, 'z'), 200, 0, ""},
        {"/nolength/50", std::string(50, 'y'), 200, 0, ""},
        {"/status/404", "", 404, 404, "HttpImplDirect::Request :: http status error: (v: 404, m:Not Found)"},
        {"/status/500", "", 500, 500,
         "HttpImplDirect::Request :: http status error: (v: 500, m:Internal Server Error)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.target);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        Errors errors;
        // A new client per target keeps a row from depending on the connection state that the
        // previous answer left behind.
        HTTPClient client(Transport::ProxyConfig{}, errors.Callback());
        client.Connect(PlainURL());
        EXPECT_EQ(client.Request(c.target, "GET", ""), c.body);
        EXPECT_EQ(client.LastStatus(), c.status);
        if (c.errorCode == 0) {
            EXPECT_TRUE(errors.calls.empty());
        } else {
            ASSERT_EQ(errors.calls.size(), 1u);
            EXPECT_EQ(errors.calls[0].first, c.errorCode);
            EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        }
    }
}

TEST_F(HTTPClientTest, BodyLimitsDifferByRequestKind) {
    // One byte more than 20 MiB, that is 20971521 bytes. The same target is refused by Request and
    // delivered whole by RequestWithProgress.
    const std::string target = "/bytes/" + std::to_string(20 * 1024 * 1024 + 1);
    mvtest::LogCapture logs(TestPeers::kClientLog);
    Errors errors;
    HTTPClient client(Transport::ProxyConfig{}, errors.Callback());
    client.Connect(PlainURL());
    EXPECT_EQ(client.Request(target, "GET", ""), "");
    ASSERT_EQ(errors.calls.size(), 1u);
    EXPECT_EQ(errors.calls[0].second, "body limit exceeded");
    EXPECT_TRUE(logs.Contains("HttpImplDirect::Request :: http::read error"));

    // The first request stopped in the middle of the body, so a new connection is opened before
    // the next one; otherwise the rest of the old answer could be in the way.
    client.Connect(PlainURL());
    int lastPercent = -1;
    const std::string body = client.RequestWithProgress(target, "GET", "",
                                                        [&](uint64_t, uint64_t, int percent) {
                                                            // Strictly greater, so the same percentage is never
                                                            // reported twice, however many reads the body takes.
                                                            // Starting from -1 lets a first report of 0 pass,
                                                            // which bounds the calls at 101 for 0 to 100.
                                                            EXPECT_GT(percent, lastPercent);
                                                            lastPercent = percent;
                                                        });
    EXPECT_EQ(body.size(), 20u * 1024 * 1024 + 1);
    EXPECT_EQ(lastPercent, 100);
    // Still the one error from the first half: the large download has added none.
    EXPECT_EQ(errors.calls.size(), 1u);
}

TEST_F(HTTPClientTest, ReportsProgressAsTheBodyArrives) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // Server and client move in lockstep, each later piece waiting for a signal given from the
    // progress callback. A client that reported only at the end would never release the second
    // piece. The first 100 bytes travel in the same send as the header, so body bytes read along
    // with the header must be counted too.
    ScriptedPeer server({ScriptedPeer::ExpectUntil("\r\n\r\n"),
                         ScriptedPeer::Send(head + std::string(100, 'a')),
                         ScriptedPeer::WaitSignal(), ScriptedPeer::Send(std::string(400, 'b')),
                         ScriptedPeer::WaitSignal(), ScriptedPeer::Send(std::string(500, 'c'))});
    HTTPClient client(Transport::ProxyConfig{});
    client.Connect("http://127.0.0.1:" + std::to_string(server.Port()));
    std::vector<std::tuple<uint64_t, uint64_t, int>> calls;
    const std::string body =
        client.RequestWithProgress("/file", "GET", "", [&](uint64_t got, uint64_t total, int p) {
            calls.emplace_back(got, total, p);
            server.Signal();  // the next piece goes out only now
        });
    EXPECT_EQ(body, std::string(100, 'a') + std::string(400, 'b') + std::string(500, 'c'));
    // The first number is the running total, not the size of the piece: 100, then 100 + 400 = 500,
    // then 500 + 500 = 1000, which are 10, 50 and 100 percent of 1000.
    const std::vector<std::tuple<uint64_t, uint64_t, int>> expected{
        {100, 1000, 10}, {500, 1000, 50}, {1000, 1000, 100}};
    EXPECT_EQ(calls, expected);
}

// One client goes through all the failures and the recorder is not cleared, so the counts add up
// and the order of the steps matters: none after the missing transport and the empty host, one
// after the resolver, two after the refused connection, three after the failed write.
TEST_F(HTTPClientTest, ConnectionFailures) {
    mvtest::LogCapture logs(TestPeers::kClientLog);
    Errors errors;
    HTTPClient client(Transport::ProxyConfig{}, errors.Callback());
    EXPECT_EQ(client.Request("/echo", "GET", ""), "");  // no transport yet: nothing reported
    EXPECT_FALSE(client.IsConnected());

    client.Connect("http://");  // empty host: nothing opened, nothing reported
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.Request("/echo", "GET", ""), "");
    EXPECT_TRUE(errors.calls.empty());

    client.Connect("http://127.0.0.1:99999");  // no such port: the resolver refuses it
    EXPECT_FALSE(client.IsConnected());
    ASSERT_EQ(errors.calls.size(), 1u);
    EXPECT_TRUE(logs.Contains("HttpImplDirect :: resolver error: (v: ")) << logs.Text();

    client.Connect("http://127.0.0.1:" + std::to_string(TestPeers::FreePort()));
    EXPECT_TRUE(logs.Contains("HttpImplDirect :: connect error: (v: 111, m:Connection refused)"))
        << logs.Text();
    EXPECT_TRUE(client.IsConnected());  // the socket of the last attempt is open
    EXPECT_EQ(client.Request("/echo", "GET", ""), "");
    EXPECT_TRUE(logs.Contains("HttpImplDirect::Request :: http::write error"));
    EXPECT_EQ(errors.calls.size(), 3u);

    // The second call finds nothing left to close and must do no harm.
    client.Disconnect();
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(HTTPClientTest, SilentPeersFailWithinTheTimeLimit) {
    const uint16_t port = TestPeers::FreePort();
    // Accepts connections and never answers. The -k option keeps nc listening after the first
    // client has gone, which the second row needs.
    Process nc({"nc", "-l", "-k", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(TestPeers::WaitForListening(port, 10s));
    Transport::HTTPClientOptions options = TrustTestCA();
    options.ioTimeout = 300ms;
    options.handshakeTimeout = 300ms;

    struct Case {
        const char* scheme;
        std::string log;
    };
    // The same silence is met at different points. Plain HTTP connects and sends, then times out
    // reading the answer inside Request; HTTPS already times out in the handshake during Connect,
    // and the Request that follows just returns an empty string.
    const Case kCases[] = {
        {"http", "HttpImplDirect::Request :: http::read error: (v: 110, m:Connection timed out)"},
        {"https", "HttpsImplDirect :: handshake error: (v: 110, m:Connection timed out)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scheme);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        Errors errors;
        const auto start = std::chrono::steady_clock::now();
        HTTPClient client(Transport::ProxyConfig{}, errors.Callback(), options);
        client.Connect(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(client.Request("/", "GET", ""), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        ASSERT_FALSE(errors.calls.empty());
        EXPECT_EQ(errors.calls[0].first, 110);
        EXPECT_FALSE(client.IsConnected());  // the limit closed the socket
    }
}

// A peer that is never silent for a whole step but never done either: the default options
// bound the whole answer as the server's other outbound requests do, so it cannot hold the
// client for longer than that.
TEST_F(HTTPClientTest, ATricklingPeerIsCutOffByTheDefaultLimits) {
    // The whole-answer limit of the server's other outbound requests.
    const std::chrono::milliseconds limit = Transport::OutboundLimits{}.read;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // Twice the limit of trickling, then silence: without a limit on the whole answer the
    // client waits for all of it, and then for the silence to time out step by step.
    const size_t bytes = static_cast<size_t>(2 * limit / 200ms);
    ScriptedPeer server({ScriptedPeer::ExpectUntil("\r\n\r\n"), ScriptedPeer::Send(head),
                         ScriptedPeer::Trickle(std::string(bytes, 'a'), 200ms)});
    mvtest::LogCapture logs(TestPeers::kClientLog);
    Errors errors;
    HTTPClient client(Transport::ProxyConfig{}, errors.Callback());
    client.Connect("http://127.0.0.1:" + std::to_string(server.Port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request("/", "GET", ""), "");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the whole limit was used and the client did not fail early for
    // another reason. The upper bound, one and a half limits, lies before the end of the trickling
    // at two limits, so a client that waits for the last byte fails here.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + limit / 2);
    ASSERT_FALSE(errors.calls.empty());
    EXPECT_EQ(errors.calls[0].first, 110) << logs.Text();
    EXPECT_TRUE(server.WaitClosed(5s));  // the client let go of the connection
}

TEST_F(HTTPClientTest, VerifiesTheServerCertificate) {
    Transport::HTTPClientOptions unverified;
    unverified.verifyPeer = false;
    Transport::HTTPClientOptions missingStore;
    missingStore.trustStoreFile = dir_ + "/missing.pem";
    struct Case {
        const char* name;
        std::string url;
        Transport::HTTPClientOptions options;
        bool ok;
        std::string log;
    };
    // Rows with an empty log expect success. The row with {} runs on default options and so on the
    // system's trust store, which is why the certificate accepted in the first row is refused
    // there.
    const Case kCases[] = {
        {"signed by the trusted CA", TLSURL(tlsPort_), TrustTestCA(), true, ""},
        {"address literal in the certificate", "https://127.0.0.1:" + std::to_string(tlsPort_),
         TrustTestCA(), true, ""},
        {"system store does not know the test CA", TLSURL(tlsPort_), {}, false,
         "HttpsImplDirect :: handshake error"},
        {"self-signed", TLSURL(selfSignedPort_), TrustTestCA(), false,
         "certificate verify failed: self-signed certificate"},
        {"certificate for another name", TLSURL(otherNamePort_), TrustTestCA(), false,
         "certificate verify failed: hostname mismatch"},
        {"caller accepts any peer explicitly", TLSURL(selfSignedPort_), unverified, true, ""},
        {"trust store missing", TLSURL(tlsPort_), missingStore, false,
         "HttpsImplDirect :: trust store error"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        Errors errors;
        HTTPClient client(Transport::ProxyConfig{}, errors.Callback(), c.options);
        client.Connect(c.url);
        const std::string body = client.Request("/echo", "GET", "");

        EXPECT_EQ(!body.empty(), c.ok) << logs.Text();
        // A failure is told once: the request after a failed set-up adds nothing.
        EXPECT_EQ(errors.calls.size(), c.ok ? 0u : 1u) << logs.Text();
        // A write error would mean that the client tried to send the request over a connection
        // whose handshake had failed.
        EXPECT_FALSE(logs.Contains("write error")) << logs.Text();
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        }
    }
}

TEST_F(HTTPClientTest, SendsTheServerNameToOpensslSServer) {
    // Port 0 lets the system pick a free port, -www answers requests with a status page, and
    // -tlsextdebug prints the extensions the client sent, which the last checks look for.
    Process server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                    dir_ + "/server.pem", "-key", dir_ + "/server.key", "-www", "-tlsextdebug"});
    const auto accept = server.WaitForLine("ACCEPT");
    ASSERT_TRUE(accept);
    const std::string port = accept->substr(accept->rfind(':') + 1);
    HTTPClient client(Transport::ProxyConfig{}, {}, TrustTestCA());
    client.Connect("https://localhost:" + port);
    EXPECT_NE(client.Request("/", "GET", "").find("s_server"), std::string::npos);
    EXPECT_TRUE(server.WaitForLine("TLS client extension \"server name\""));
    EXPECT_TRUE(server.WaitForLine("localhost"));
}

TEST_F(HTTPClientTest, UpperCaseSchemeIsPlainHTTP) {
    HTTPClient client(Transport::ProxyConfig{});
    // The port belongs to the plain server, where a TLS handshake could not succeed, so getting
    // the body back proves that the scheme is compared with its case.
    client.Connect("HTTPS://127.0.0.1:" + std::to_string(plainPort_));
    EXPECT_EQ(client.Request("/bytes/3", "GET", ""), "xxx");
}

}  // namespace

namespace {

TEST_F(HTTPClientTest, WorksThroughTinyproxyWithBasicAuth) {
    const std::string dir = TestPeers::MakeTempDir();
    auto proxy = TestPeers::StartTinyproxy(dir, "user", "secret");
    ASSERT_NE(proxy.port, 0) << proxy.process->Output();
    const std::vector<ProxyCase> kCases = {
        {"https", "https", "user", "secret", 0, "", ""},
        {"http", "http", "user", "secret", 0, "", ""},
        // tinyproxy answers a wrong password with 401, a missing one with 407.
        {"wrong password", "https", "user", "wrong", 401, "HTTP proxy returned status: 401",
         "HttpsImplProxy :: Proxy connect to target failed: HTTP proxy returned status: 401, "
         "code: 401"},
        {"no credentials", "https", "", "", 407, "HTTP proxy requires authentication (407)",
         "HttpsImplProxy :: Proxy connect to target failed: HTTP proxy requires authentication "
         "(407), code: 407"},
    };
    ExpectThroughProxy(kHTTPProxy, proxy.port, "127.0.0.1", kCases);
    std::filesystem::remove_all(dir);
}

TEST_F(HTTPClientTest, WorksThroughMicrosocksWithUserAndPassword) {
    auto proxy = TestPeers::StartMicrosocks("user", "secret");
    ASSERT_NE(proxy.port, 0) << proxy.process->Output();
    const std::vector<ProxyCase> kCases = {
        {"https", "https", "user", "secret", 0, "", ""},
        {"http", "http", "user", "secret", 0, "", ""},
        {"wrong password", "https", "user", "wrong", 407, "Authentication failed",
         "HttpsImplProxy :: Proxy connect to target failed: Authentication failed, code: 407"},
    };
    // The plain case uses a host name here and an address in the tinyproxy test, so both forms of
    // target pass through a proxy and come back unchanged in the Host field.
    ExpectThroughProxy(kSOCKS5Proxy, proxy.port, "localhost", kCases);
}

TEST_F(HTTPClientTest, ProxyFailuresAreReportedAtOnce) {
    // Speaks first and in the wrong protocol. The client reads the leading "H", 0x48, as the SOCKS
    // version, and that is the value in the expected log line.
    ScriptedPeer notSocks({ScriptedPeer::Send("HTTP/1.1 400 Bad Request\r\n\r\n")});
    const auto tinyDir = TestPeers::MakeTempDir();
    auto tiny = TestPeers::StartTinyproxy(tinyDir, "", "");
    ASSERT_NE(tiny.port, 0);
    const uint16_t nobody = TestPeers::FreePort();
    const std::string tls = TLSURL(tlsPort_);
    // An error code of 0 does not mean success here: it marks the row where the tunnel works and
    // the target's own status 500 is expected, without comparing the message. An empty log is not
    // checked.
    struct Case {
        const char* name;
        Transport::ProxyConfig proxy;
        std::string url;
        std::pair<int, std::string> error;
        std::string log;
    };
    const Case kCases[] = {
        {"proxy unreachable, https", ProxyAt(kHTTPProxy, nobody), tls,
         {-1, "Failed to connect to the proxy"},
         "HttpsImplProxy :: Failed to connect to the proxy"},
        {"proxy unreachable, http", ProxyAt(kSOCKS5Proxy, nobody), PlainURL(),
         {-1, "Failed to connect to proxy"}, "HttpImplProxy :: Failed to connect to proxy"},
        {"no proxy kind", ProxyAt(0, tiny.port), tls, {-1, "Failed to connect to the proxy"}, ""},
        {"not a SOCKS5 proxy", ProxyAt(kSOCKS5Proxy, notSocks.Port()), tls,
         {408, "Wrong server - not a SOCKS5 proxy"},
         "SOCKS5Client: Invalid SOCKS version in greeting response: 0x48"},
        {"self-signed target behind the proxy", ProxyAt(kHTTPProxy, tiny.port),
         TLSURL(selfSignedPort_),
         {167772294, "certificate verify failed: self-signed certificate"},
         "HttpsImplProxy :: handshake error"},
        {"error status through the proxy", ProxyAt(kHTTPProxy, tiny.port), PlainURL(),
         {0, ""}, "HttpImplProxy::Request :: http status error: (v: 500, m:Internal Server Error)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        Errors errors;
        const auto start = std::chrono::steady_clock::now();
        HTTPClient client(c.proxy, errors.Callback(), TrustTestCA());
        client.Connect(c.url);
        EXPECT_EQ(client.Request("/status/500", "GET", ""), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no waiting on a known result
        ASSERT_FALSE(errors.calls.empty());
        if (c.error.first != 0) {
            EXPECT_EQ(errors.calls[0], c.error);
        } else {
            EXPECT_EQ(errors.calls[0].first, 500);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
        }
    }
    std::filesystem::remove_all(tinyDir);
}

}  // namespace

namespace {

TEST_F(HTTPClientTest, DisabledProxySettingsAreNeverUsed) {
    ScriptedPeer proxy({});
    Transport::ProxyConfig settings = ProxyAt(kHTTPProxy, proxy.Port(), "user", "secret");
    // Address, kind and credentials are all filled in, so this flag alone decides that the proxy
    // is left out.
    settings.enabled = false;
    HTTPClient client(settings);
    client.Connect(PlainURL());
    EXPECT_EQ(client.Request("/bytes/2", "GET", ""), "xx");
    // Closing first gives the check below its meaning: had the connection gone to the proxy, the
    // peer would now see it close.
    client.Disconnect();
    EXPECT_FALSE(proxy.WaitClosed(100ms));  // nobody ever connected to the proxy
    EXPECT_EQ(proxy.Received(), "");
}

}  // namespace

namespace {

// The outbound engine's address rule holds on every path of the client. A host the rule refuses
// is neither connected to nor asked of a proxy; an admitted one is reached directly and through
// either kind of proxy, and a proxy is asked for the checked address, never the name, so that
// its own resolver cannot answer differently.
TEST_F(HTTPClientTest, AddressRuleHoldsOnEveryPath) {
    auto socks = TestPeers::StartMicrosocks("", "");
    ASSERT_NE(socks.port, 0) << socks.process->Output();
    const auto tinyDir = TestPeers::MakeTempDir();
    auto tiny = TestPeers::StartTinyproxy(tinyDir, "", "");
    ASSERT_NE(tiny.port, 0);
    // The part of the log line common to the refused rows; the prefix in front of it tells whether
    // the direct or the proxied path refused.
    const std::string refused = "connect error: (v: 13, m:the address rule refused an address)";
    struct Case {
        const char* name;
        Transport::ProxyConfig proxy;
        bool allowLoopback;
        std::string log;  // empty: the exchange works
    };
    const Case kCases[] = {
        {"direct, refused", Transport::ProxyConfig{}, false, "HttpImplDirect :: " + refused},
        {"direct, admitted", Transport::ProxyConfig{}, true, ""},
        {"SOCKS5, refused", ProxyAt(kSOCKS5Proxy, socks.port), false,
         "HttpImplProxy :: " + refused},
        {"SOCKS5, admitted", ProxyAt(kSOCKS5Proxy, socks.port), true, ""},
        {"HTTP CONNECT, refused", ProxyAt(kHTTPProxy, tiny.port), false,
         "HttpImplProxy :: " + refused},
        {"HTTP CONNECT, admitted", ProxyAt(kHTTPProxy, tiny.port), true, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs(TestPeers::kClientLog);
        Errors errors;
        Transport::HTTPClientOptions options;
        // Switches the address rule on. The default options do not refuse loopback, as the other
        // tests here depend on that.
        options.peers = Transport::PeerRule::kPolicy;
        options.policy.allowLoopback = c.allowLoopback;
        HTTPClient client(c.proxy, errors.Callback(), options);
        client.Connect(PlainURL());
        const std::string body = client.Request("/bytes/2", "GET", "");
        if (c.log.empty()) {
            EXPECT_EQ(body, "xx") << logs.Text();
            EXPECT_TRUE(errors.calls.empty());
            continue;
        }
        EXPECT_EQ(body, "");
        ASSERT_EQ(errors.calls.size(), 1u);
        EXPECT_EQ(errors.calls[0].first, 13);
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
    std::filesystem::remove_all(tinyDir);

    // Refused: the proxy is not even connected to. Admitted: it is asked for the address, not
    // the name.
    for (const bool admitted : {false, true}) {
        SCOPED_TRACE(admitted ? "admitted" : "refused");
        ScriptedPeer proxy({ScriptedPeer::ExpectUntil("\r\n\r\n"),
                            ScriptedPeer::Send("HTTP/1.1 403 Forbidden\r\n\r\n")});
        Transport::HTTPClientOptions options;
        options.peers = Transport::PeerRule::kPolicy;
        options.policy.allowLoopback = admitted;
        HTTPClient client(ProxyAt(kHTTPProxy, proxy.Port()), {}, options);
        client.Connect("http://localhost:" + std::to_string(plainPort_));
        // Empty in both rounds, since the scripted proxy answers 403 even when the address is
        // admitted. The difference lies in what the proxy received.
        EXPECT_EQ(client.Request("/bytes/2", "GET", ""), "");
        const std::string port = ":" + std::to_string(plainPort_) + " HTTP/1.1\r\n";
        const std::string asked = proxy.Received();
        if (!admitted) {
            EXPECT_FALSE(proxy.WaitClosed(100ms));  // nobody ever connected to the proxy
            EXPECT_EQ(asked, "");
            continue;
        }
        EXPECT_TRUE(asked.rfind("CONNECT 127.0.0.1" + port, 0) == 0 ||
                    asked.rfind("CONNECT [::1]" + port, 0) == 0)
            << asked;
    }
}

}  // namespace
