/*
 * Sends webhook deliveries with PostJson to a real TLS server on loopback and checks both sides:
 * what the server received and what the sender reports. A throwaway CA and receiver certificate
 * are generated once for the suite, and SSL_CERT_FILE makes the sender trust that CA. Each test
 * starts its own receiver on a free port, builds a delivery aimed at it and reads back the stored
 * requests or the connection count. The receiver works on a thread of its own, so what it shares
 * with the test is atomic or guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/WebhookDelivery.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Integration::Delivery;
using Integration::DeliveryOptions;
using Integration::PostJson;
using namespace std::chrono_literals;

// A test CA and a receiver certificate for 127.0.0.1 signed by it, made by the openssl tool.
struct Certificates {
    // Declared first because the paths below are initialised from it, and kept as a member because
    // the files vanish with the directory.
    mvtest::TempDir dir;
    std::string ca = dir.File("ca.pem");
    std::string otherCa = dir.File("other-ca.pem");
    std::string cert = dir.File("receiver.pem");
    std::string key = dir.File("receiver.key");
    Certificates() {
        const std::string d = dir.path().string();
        // -nodes writes the keys without a passphrase, so neither openssl nor the receiver stops
        // to ask for one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        mvtest::WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        // The steps are joined by &&, so the first failure stops the chain and receiver.pem is
        // never written. SetUp looks for exactly that file. The other CA signs nothing and exists
        // for the test with an untrusted certificate.
        mvtest::RunCommand("cd " + d + " && openssl req -x509" + ec +
                           "-keyout ca.key -out ca.pem -days 2 -subj /CN=webhook-test-ca "
                           "-addext basicConstraints=critical,CA:TRUE 2>&1 && "
                           "openssl req -x509" +
                           ec +
                           "-keyout other.key -out other-ca.pem -days 2 -subj /CN=other-ca "
                           "-addext basicConstraints=critical,CA:TRUE 2>&1 && "
                           "openssl req" +
                           ec +
                           "-keyout receiver.key -out receiver.csr -subj /CN=receiver 2>&1 && "
                           "openssl x509 -req -in receiver.csr -CA ca.pem -CAkey ca.key "
                           "-CAcreateserial -out receiver.pem -days 2 -extfile ext.cnf 2>&1");
    }
};

// An HTTPS receiver on 127.0.0.1 that answers every request with the same bytes and keeps
// what it received. Silent, it accepts connections and never says a word.
class Receiver {
public:
    Receiver(const Certificates& certs, std::string answer, bool silent = false)
        : answer_(std::move(answer)), silent_(silent) {
        tls_.use_certificate_chain_file(certs.cert);
        tls_.use_private_key_file(certs.key, asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        // Port 0 lets the system choose a free port, so parallel runs do not collide; Port()
        // reports the one chosen.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // Started last, once the socket is listening. A client can connect as soon as the
        // constructor returns, even if the thread has not reached accept yet.
        thread_ = std::thread([this] { Serve(); });
    }
    ~Receiver() {
        // The thread may be blocked in accept, which a flag alone cannot end. Setting the flag
        // first and then connecting wakes it, and it sees the flag and leaves. The join has to
        // follow, because destroying a running std::thread ends the program.
        stop_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::vector<http::request<http::string_body>> Requests() {
        // Returns a copy made under the lock, so the caller can examine it while the thread goes
        // on.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() const { return connections_; }

private:
    // Serves one connection at a time with blocking calls. An error on one connection moves on to
    // the next; only a failed accept or the stop flag ends the loop.
    void Serve() {
        std::vector<tcp::socket> held;  // a silent receiver keeps them open
        while (!stop_) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Tested before the count goes up, so the destructor's wake-up connection is not
            // counted.
            if (ec || stop_) break;
            ++connections_;
            if (silent_) {
                // Without this the socket would close at the end of the pass, and the sender would
                // see a closed connection instead of silence.
                held.push_back(std::move(socket));
                continue;
            }
            asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A failed handshake leaves a counted connection but no stored request, a difference
            // the certificate test relies on.
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(stream, buffer, request, ec);
            if (ec) continue;
            {
                // Stored before the answer goes out. Once PostJson has read an answer the request
                // is therefore already in the list, and tests need not wait for it.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            asio::write(stream, asio::buffer(answer_), ec);
            stream.shutdown(ec);
        }
    }

    // Never run: all socket calls here are synchronous, so the context only has to exist, and has
    // to be declared before the acceptor built from it.
    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{ioc_};
    std::string answer_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<http::request<http::string_body>> requests_;
    std::thread thread_;
};

// The length is computed from the body, so these answers are well formed. Cases that need a wrong
// length write the bytes out by hand. A status line such as "500 " keeps its space and gives an
// empty reason.
std::string Response(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Calculates the signature directly with OpenSSL, independently of the sender's own code. Each
// byte becomes two digits, high half first, so 0x2f gives "2f" and the 32 bytes of SHA-256 give 64
// characters.
std::string HmacHex(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &n);
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

class WebhookDeliveryTest : public ::testing::Test {
protected:
    // Made once for the suite, as running openssl for each test would be slow. The tests only read
    // the files.
    static void SetUpTestSuite() { certs_ = new Certificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        // Stops the test here with a clear message when openssl is absent or failed, instead of
        // letting each test fail later with a TLS error.
        ASSERT_FALSE(mvtest::ReadFile(certs_->cert).empty()) << "openssl made no certificate";
        ::setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
        options_.policy = {true, true};  // the receiver is on loopback
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Fills in a complete delivery for the given receiver. The payload is sent byte for byte, so
    // its contents need not match the event type or the id.
    Delivery To(const Receiver& r, const std::string& path = "/hooks?x=1") {
        Delivery d;
        d.id = "wh_0123456789abcdef0123456789abcdef";
        d.client_id = 42;
        d.event_type = "recording.ready";
        d.payload = R"({"created_at":"2026-03-01T09:05:07Z","data":{},"id":"wh_0","type":"t"})";
        d.attempts = 1;
        d.url = "https://127.0.0.1:" + std::to_string(r.Port()) + path;
        d.secret = "a-shared-secret-of-the-partner";
        return d;
    }

    static Certificates* certs_;
    DeliveryOptions options_;
};
Certificates* WebhookDeliveryTest::certs_ = nullptr;

TEST_F(WebhookDeliveryTest, SignedPostWithTheHeadersInOrder) {
    Receiver receiver(*certs_, Response("200 OK", ""));
    const Delivery d = To(receiver);
    const auto result = PostJson(d, options_);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.error, "");
    const auto requests = receiver.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method(), http::verb::post);
    EXPECT_EQ(r.target(), "/hooks?x=1");
    EXPECT_EQ(r.body(), d.payload);
    std::vector<std::string> names;
    // The parsed request keeps its fields in the order they arrived, so this list shows the order
    // on the wire.
    for (const auto& field : r) names.emplace_back(field.name_string());
    const std::vector<std::string> kOrder = {"Host",
                                             "User-Agent",
                                             "Content-Type",
                                             "Accept",
                                             "Connection",
                                             "X-Meridvolta-Event",
                                             "X-Meridvolta-Delivery",
                                             "X-Meridvolta-Timestamp",
                                             "X-Meridvolta-Signature",
                                             "Content-Length"};
    EXPECT_EQ(names, kOrder);
    // The port belongs in Host because it is not the default one for https.
    EXPECT_EQ(r["Host"], "127.0.0.1:" + std::to_string(receiver.Port()));
    EXPECT_EQ(r["User-Agent"], "Meridvolta-Webhook/1.0");
    EXPECT_EQ(r["X-Meridvolta-Event"], "recording.ready");
    EXPECT_EQ(r["X-Meridvolta-Delivery"], d.id);
    const std::string timestamp(r["X-Meridvolta-Timestamp"]);
    // Allows five seconds between sending and checking, enough for a slow machine but far too
    // little for a wrong unit or time zone.
    EXPECT_NEAR(std::stoll(timestamp), static_cast<long long>(std::time(nullptr)), 5);
    // Uses the timestamp that was received rather than a fresh one, so a clock tick between
    // sending and checking cannot break the test. The signed text is the timestamp, a dot and the
    // payload, which ties the two together.
    EXPECT_EQ(r["X-Meridvolta-Signature"],
              "sha256=" + HmacHex(d.secret, timestamp + "." + d.payload));
}

TEST_F(WebhookDeliveryTest, WhatTheReceiverAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string error;  // a prefix of the error
        bool exact;
    };
    const std::string big(2000, 'b');
    // For a status outside 2xx the error is the body, cut to 512 bytes; with no body it is the
    // reason, and with neither the standard phrase for the status. An answer that cannot be read
    // whole gives status 0, even when its status line said 200. 65537 is one byte more than 64
    // KiB, so it tests the limit exactly.
    const Case kCases[] = {
        {"201", Response("201 Created", "ok"), 201, "", true},
        {"500 without body or reason", Response("500 ", ""), 500, "Internal Server Error", true},
        {"503 with a reason", Response("503 Busy Now", ""), 503, "Busy Now", true},
        {"404 with a body", Response("404 Not Found", "no such hook"), 404, "no such hook", true},
        {"long body", Response("500 Internal Server Error", big), 500, big.substr(0, 512), true},
        // A redirect is an answer, never followed.
        {"redirect",
         "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/x\r\n"
         "Content-Length: 0\r\n\r\n",
         302, "Found", true},
        {"2xx with a body over 64 KiB", Response("200 OK", std::string(65537, 'x')), 0,
         "HTTP read failed: ", false},
        {"header over 8 KiB",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'h') + "\r\nContent-Length: 0\r\n\r\n", 0,
         "HTTP read failed: ", false},
        {"closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0,
         "HTTP read failed: ", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(*certs_, c.answer);
        const auto result = PostJson(To(receiver), options_);
        EXPECT_EQ(result.status, c.status);
        if (c.exact) {
            EXPECT_EQ(result.error, c.error);
        } else {
            // rfind with position 0 can only match at the start, so this is a prefix test. The
            // rest of the message comes from the network library and is left open.
            EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        }
        // One request per case, also after a failed read or a 500: PostJson itself does not try
        // again.
        EXPECT_EQ(receiver.Requests().size(), 1u);
    }
}

// Nothing is sent to an address the filter refuses: not even a connection is made.
TEST_F(WebhookDeliveryTest, RefusedAddressesAreNotConnected) {
    Receiver receiver(*certs_, Response("200 OK", ""));
    // An empty policy drops the permission for loopback that SetUp gave, which is the state these
    // refusals depend on.
    options_.policy = {};
    // Four spellings of the same machine: the plain address, a name, the IPv4 address inside an
    // IPv6 one, and the address as a single number, 127 * 16777216 + 1 = 2130706433. A filter that
    // only compared text would miss some of them.
    for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "2130706433"}) {
        SCOPED_TRACE(host);
        Delivery d = To(receiver);
        d.url = "https://" + host + ":" + std::to_string(receiver.Port()) + "/";
        const auto result = PostJson(d, options_);
        EXPECT_EQ(result.status, 0);
        // Which message appears depends on whether the host is refused by its name or after it is
        // resolved, so either is accepted.
        EXPECT_TRUE(result.error == "webhook URL resolved to a private or local address" ||
                    result.error == "local webhook hosts are not allowed")
            << result.error;
    }
    EXPECT_EQ(receiver.Connections(), 0);
}

TEST_F(WebhookDeliveryTest, AnUntrustedCertificateFailsTheHandshake) {
    ::setenv("SSL_CERT_FILE", certs_->otherCa.c_str(), 1);
    Receiver receiver(*certs_, Response("200 OK", ""));
    // The receiver is the same as in the other tests; only the CA the sender trusts has changed,
    // so the failure is down to the trust check.
    const auto result = PostJson(To(receiver), options_);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error.rfind("TLS handshake failed: ", 0), 0u) << result.error;
    // The payload must not leave before the receiver has proved who it is.
    EXPECT_TRUE(receiver.Requests().empty());
}

TEST_F(WebhookDeliveryTest, ASilentReceiverRunsOutOfTime) {
    Receiver receiver(*certs_, "", true);
    // Shortened so the test ends quickly. The TCP connection succeeds, so the limit is reached
    // while waiting for the handshake, and the error names that phase.
    options_.phaseLimit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = PostJson(To(receiver), options_);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error.rfind("TLS handshake failed: ", 0), 0u) << result.error;
    // Far above the 300 ms limit to allow for a busy machine, yet low enough to catch a sender
    // that ignores the limit.
    EXPECT_LT(took, 5s);
}

TEST_F(WebhookDeliveryTest, ABadUrlIsNotTried) {
    // Everything but the URL is left unset and no receiver is started: the scheme alone has to be
    // enough to refuse the delivery.
    Delivery d;
    d.url = "http://127.0.0.1/";
    EXPECT_EQ(PostJson(d, options_).error,
              "webhook URL must use https:// and be no longer than 2048 characters");
}

}  // namespace
