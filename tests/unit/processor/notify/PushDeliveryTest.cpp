// Deliveries to an HTTPS push service on loopback whose certificate the test makes and trusts.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "processor/notify/PushNotificationSender.h"
#include "tests/support/HttpRequestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

namespace asio = boost::asio;
using Processor::PushNotificationSender;
using Result = PushNotificationSender::SendResult;

// The payload is encrypted for this key before it is sent, so it has to be a real point on the
// curve even though the sink never decrypts anything.
constexpr const char* kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

// Answers each connection with the answer set last, after reading the whole request.
class Sink {
public:
    // If the openssl command fails, the sink has no port and no thread and Ok() stays false, so a
    // test must ask Ok() before it uses anything else.
    explicit Sink(const mvtest::TempDir& dir) {
        const std::string cert = dir.File("sink.pem");
        const std::string key = dir.File("sink.key");
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        if (!ok_) return;
        // The variable holds for the whole process, and OpenSSL consults it when the default trust
        // locations are loaded. The destructor removes it so that later tests don't inherit this
        // certificate.
        setenv("SSL_CERT_FILE", cert.c_str(), 1);  // the sink's certificate is its own CA
        tls_.use_certificate_chain_file(cert);
        tls_.use_private_key_file(key, asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        // Port 0 lets the system pick a free one, which is read back below. The socket listens
        // before the thread starts, so an early connection waits in the backlog instead of being
        // refused.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { Serve(); });
    }
    ~Sink() {
        unsetenv("SSL_CERT_FILE");
        if (!thread_.joinable()) return;
        // Serve blocks in accept, where it can't see the flag. The flag is set first and a
        // throwaway connection then wakes the thread, which finds stop_ true and leaves its loop;
        // in the other order it could go back to waiting and join would hang.
        stop_ = true;
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(ioc_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }
    bool Ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    void Answer(std::string raw) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(raw);
    }
    std::string LastRequest() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Handles one connection at a time. An error ends that connection, not the loop, so the sink
    // goes on serving after a client has broken off the TLS handshake.
    void Serve() {
        while (!stop_) {
            asio::ssl::stream<asio::ip::tcp::socket> s(ioc_, tls_);
            boost::system::error_code ec;
            acceptor_.accept(s.next_layer(), ec);
            if (ec || stop_) continue;
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            const std::string headers = mvtest::ReadHttpRequest(s, ec);
            if (ec) continue;
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                // The request is stored before the answer goes out, so once a delivery has
                // returned with its answer, LastRequest gives that delivery's request and not the
                // one before.
                request_ = headers;
                answer = answer_;
            }
            asio::write(s, asio::buffer(answer), ec);
            // Ends the TLS session in the regular way, so that an empty answer reaches the client
            // as a clean end of stream and not as a cut connection.
            s.shutdown(ec);
        }
    }

    bool ok_ = false;
    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{ioc_};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string answer_;   // guarded by mutex_
    std::string request_;  // guarded by mutex_
    std::thread thread_;
};

TEST(PushDeliveryTest, TheAnswerDecidesTheOutcome) {
    mvtest::LogCapture logs;
    mvtest::TempDir dir;
    Sink sink(dir);
    if (!sink.Ok()) GTEST_SKIP() << "the openssl command is not available";
    // spdlog::get finds loggers by name and gives null for an unknown one, so both must be
    // registered by this point.
    PushNotificationSender sender(spdlog::get("System"), spdlog::get("Error"));
    PushNotificationSender::SendConfig config;
    config.ttl = 77;
    config.vapid_private_key = "yfVZwWD-o47AYiE3JiSTS1eTXI3EAvpf7ABIyTK-sGu";
    config.allow_loopback = true;
    const PushNotificationSender::Subscription sub{
        5, "https://localhost:" + std::to_string(sink.Port()) + "/push/5?a=b", kUaPublic, kAuth};

    struct Case {
        const char* name;
        std::string answer;
        Result result;
    };
    // 200 and 201 count as sent, while 404 and 410 mean that the subscription is gone. Everything
    // else here, a redirect and a 429 included, is a plain failure that does not mark the
    // subscription as expired.
    const Case cases[] = {
        {"created", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", Result::Sent},
        {"ok without reason", "HTTP/1.1 200\r\n\r\n", Result::Sent},
        {"gone", "HTTP/1.1 410 Gone\r\n\r\n", Result::Expired},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", Result::Expired},
        {"too many requests", "HTTP/1.1 429 Too Many Requests\r\n\r\n", Result::Failed},
        {"redirect is not followed", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", Result::Failed},
        {"no digits", "HTTP/1.1 abc\r\n\r\n", Result::Failed},
        {"no space", "garbage\r\n\r\n", Result::Failed},
        {"status zero", "HTTP/1.1 000 Zero\r\n\r\n", Result::Failed},
        {"empty answer", "", Result::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Answer(c.answer);
        EXPECT_EQ(sender.SendToSubscription(sub, R"({"body":"hi"})", config), c.result);
        const std::string request = sink.LastRequest();
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this asks whether the request begins with these lines. The query stays in the target,
        // and the Host line carries no port.
        EXPECT_EQ(request.rfind("POST /push/5?a=b HTTP/1.1\r\nHost: localhost\r\n", 0), 0u)
            << request;
        EXPECT_NE(request.find("\r\nTTL: 77\r\n"), std::string::npos);
        // The JSON text has 13 characters. The other 103 bytes are salt 16, record size 4, key
        // length 1, public key 65, delimiter 1 and authentication tag 16.
        EXPECT_NE(request.find("\r\nContent-Length: 116\r\n"), std::string::npos);  // 13 + 103
    }
    // The three are "no digits", "no space" and "status zero". The empty answer is not among them,
    // as it already fails while reading.
    EXPECT_EQ(logs.Count("PushNotificationSender HTTP response parse failed"), 3u);
    // A service that closes cleanly without answering ends the read with end of stream.
    EXPECT_EQ(logs.Count("PushNotificationSender HTTP read error"), 1u);
}

TEST(PushDeliveryTest, AnUntrustedCertificateOrAnInnerAddressStopsTheDelivery) {
    mvtest::LogCapture logs;
    mvtest::TempDir dir;
    Sink sink(dir);
    if (!sink.Ok()) GTEST_SKIP() << "the openssl command is not available";
    sink.Answer("HTTP/1.1 201 Created\r\n\r\n");
    PushNotificationSender sender(spdlog::get("System"), spdlog::get("Error"));
    PushNotificationSender::SendConfig config;
    config.vapid_private_key = "yfVZwWD-o47AYiE3JiSTS1eTXI3EAvpf7ABIyTK-sGu";
    const PushNotificationSender::Subscription sub{
        5, "https://localhost:" + std::to_string(sink.Port()) + "/p", kUaPublic, kAuth};

    // allow_loopback has not been set yet, so the address localhost resolves to is refused.
    EXPECT_EQ(sender.SendToSubscription(sub, "{}", config), Result::Failed);
    EXPECT_EQ(logs.Count("PushNotificationSender endpoint address refused"), 1u);

    config.allow_loopback = true;
    EXPECT_EQ(sender.SendToSubscription(sub, "{}", config), Result::Sent);
    // The sender is the one that has just succeeded, so this also shows that the trusted
    // certificates are loaded anew for a delivery and not kept from the last.
    setenv("SSL_CERT_FILE", dir.File("none.pem").c_str(), 1);  // trusts nothing
    EXPECT_EQ(sender.SendToSubscription(sub, "{}", config), Result::Failed);
    EXPECT_EQ(logs.Count("PushNotificationSender TLS handshake error"), 1u);
}

}  // namespace
