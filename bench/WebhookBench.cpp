// Partner webhooks: whole signed deliveries (resolve, TCP, TLS handshake, request, answer) to
// an HTTPS receiver on loopback, beside the same exchange made with bare Asio calls; and the
// time the queue needs to deliver one event to each of 99 partners while a hundredth partner's
// server accepts connections and never answers, beside the same drain with no stalled partner.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "integration/WebhookDelivery.h"
#include "integration/WebhookDispatcher.h"
#include "support/RatioMain.h"
#include "tests/support/HttpRequestReader.h"
#include "tests/support/TempDir.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Both the webhook benchmark and its bare reference send this body, so they encrypt and transfer
// the same payload.
const std::string kPayload = R"({"created_at":"2026-03-01T09:05:07Z","data":{"recording_id":")" +
                             std::string(200, 'r') + R"("},"id":"wh_0","type":"recording.ready"})";

// An HTTPS receiver on loopback that answers every request with 200, on a few threads. A
// silent one accepts connections and never answers.
class Receiver {
public:
    // The threads start last because Serve uses the TLS context and the listening acceptor at
    // once.
    explicit Receiver(const mvtest::TempDir& dir, bool silent = false) : silent_(silent) {
        const std::string cert = dir.File("receiver.pem"), key = dir.File("receiver.key");
        // An existing certificate is kept, as the answering and the silent receiver share a
        // folder. A new one would replace the file clients trust while the first receiver still
        // served the old one. The IP subject name is there because the URL names the host by
        // address.
        const std::string cmd =
            "test -s " + cert +
            " || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 1 -subj /CN=receiver -addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::abort();
        // OpenSSL's default verify paths read this variable, so a receiver must exist before a
        // client loads them.
        setenv("SSL_CERT_FILE", cert.c_str(), 1);  // the receiver's certificate is its own CA
        tls_.use_certificate_chain_file(cert);
        tls_.use_private_key_file(key, asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        // Port 0 lets the kernel pick a free port, which is read back below for Port and Url.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(512);
        port_ = acceptor_.local_endpoint().port();
        // Each thread handles one connection at a time with blocking calls, so an answering
        // receiver serves up to four at once. The silent one only accepts, and one thread is
        // enough for that.
        for (int i = 0; i < (silent ? 1 : 4); ++i) threads_.emplace_back([this] { Serve(); });
    }
    ~Receiver() {
        // Set before the connections below, so that a thread woken by one of them sees it and
        // leaves instead of serving it. Each thread takes at most one such connection before it
        // ends, hence one per thread.
        stop_ = true;
        for (size_t i = 0; i < threads_.size(); ++i) {  // one connection ends each accept
            boost::system::error_code ignored;
            tcp::socket poke(ioc_);
            poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        }
        for (auto& t : threads_) t.join();
    }
    uint16_t Port() const { return port_; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hook"; }

private:
    void Serve() {
        // Keeps the silent receiver's connections open, so that clients wait for an answer instead
        // of seeing a close. They close when Serve returns, which is what ends a stalled attempt
        // once the receiver is destroyed.
        std::vector<tcp::socket> held;
        while (!stop_) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stop_) break;
            if (ec) continue;
            if (silent_) {
                held.push_back(std::move(socket));
                continue;
            }
            asio::ssl::stream<tcp::socket> s(std::move(socket), tls_);
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            mvtest::ReadHttpRequest(s, ec);
            if (ec) continue;
            asio::write(s,
                        asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                                 "Connection: close\r\n\r\n")),
                        ec);
            s.shutdown(ec);
        }
    }

    bool silent_;
    // Only gives the sockets their context: all calls here are blocking, so it is not run. It is
    // declared before acceptor_, which is built from it.
    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{ioc_};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

mvtest::TempDir& Dir() {
    static mvtest::TempDir dir;
    return dir;
}

Receiver& Answering() {
    // Dir() is first called while this receiver is being built, so the folder is complete before
    // it and is destroyed after it.
    static Receiver receiver(Dir());
    return receiver;
}

Integration::Delivery MakeDelivery(const std::string& url) {
    Integration::Delivery d;
    d.id = "wh_0123456789abcdef0123456789abcdef";
    d.client_id = 1;
    d.event_type = "recording.ready";
    d.payload = kPayload;
    d.attempts = 1;
    d.url = url;
    d.secret = "partner-shared-secret-0123456789";
    return d;
}

void BM_WebhookPost(benchmark::State& state) {
    // Calling Answering() here keeps making the certificate and starting the threads out of the
    // timed loop.
    const Integration::Delivery d = MakeDelivery(Answering().Url());
    Integration::DeliveryOptions options;
    options.policy = {true, true};
    int64_t sent = 0;
    for (auto _ : state) sent += Integration::PostJson(d, options).status == 200;
    if (sent != static_cast<int64_t>(state.iterations())) state.SkipWithError("a delivery failed");
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// Real time is needed because much of an exchange is spent waiting for the receiver's threads,
// which the CPU time of this thread would leave out.
BENCHMARK(BM_WebhookPost)->UseRealTime()->MinTime(2.0);

// Reference: the same exchange with bare calls: no URL rules, no address filter, no signature,
// no time limits.
void BM_BareTlsPost(benchmark::State& state) {
    const std::string request = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(kPayload.size()) + "\r\n\r\n" + kPayload;
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), Answering().Port());
    int64_t sent = 0;
    for (auto _ : state) {
        // The context, the trust store and the connection are made anew in each iteration, so
        // their cost is part of the reference and no TLS session is carried over.
        asio::io_context ioc;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<tcp::socket> s(ioc, tls);
        boost::system::error_code ec;
        s.next_layer().connect(to, ec);
        s.handshake(asio::ssl::stream_base::client, ec);
        asio::write(s, asio::buffer(request), ec);
        asio::streambuf buf;
        // The end of the headers is the end of the answer, as the receiver sends Content-Length:
        // 0.
        asio::read_until(s, buf, "\r\n\r\n", ec);
        // Counted before the shutdown, which overwrites ec and may report an error even after a
        // complete answer.
        sent += !ec;
        s.shutdown(ec);
    }
    if (sent != static_cast<int64_t>(state.iterations())) state.SkipWithError("an exchange failed");
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTlsPost)->UseRealTime()->MinTime(2.0);

// One event for each of 100 partners; the time until the 99 answering partners have theirs.
// With state.range(0) set, partner 100's server accepts and never answers.
void BM_QueueDrain(benchmark::State& state) {
    const bool stalled = state.range(0) != 0;
    mvtest::TempDir dir;
    const std::string path = dir.File("integration.db");
    auto quiet = std::make_shared<spdlog::logger>("webhooks",
                                                  std::make_shared<spdlog::sinks::null_sink_mt>());
    // Made in both variants so that their setup is the same, and held by pointer so that it can be
    // destroyed before the dispatcher stops.
    auto silent = std::make_unique<Receiver>(Dir(), true);
    Integration::WebhookDispatcher::Options options;
    options.send = [](const Integration::Delivery& d) {
        Integration::DeliveryOptions how;
        how.policy = {true, true};
        return Integration::PostJson(d, how);
    };
    Integration::WebhookDispatcher dispatcher(quiet, quiet, options);
    // Has to come before the inserts below, which need the webhook_subscriptions table; nothing in
    // this function creates it.
    if (!dispatcher.Start(path)) {
        state.SkipWithError("start");
        return;
    }
    db::connection conn(db::dbms::sqlite, path);
    for (int client = 1; client <= 100; ++client) {
        const std::string url = client == 100 && stalled ? silent->Url() : Answering().Url();
        db::exec(
            conn,
            "insert into webhook_subscriptions values (?, ?, 's3cr3t-s3cr3t-s3', '[]', 1, 0, 0)",
            client, url);
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        // A new key for each round ("rec-1", "rec-2") keeps deliveries of earlier rounds, still in
        // the table, out of the count below.
        const std::string key = "rec-" + std::to_string(round);
        for (int client = 1; client <= 100; ++client) {
            dispatcher.Enqueue(client, "recording.ready", key, R"({"recording_id":"r"})");
        }
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            // Partner 100 is left out in both variants, so the goal is 99 either way and a round
            // can end while that partner's delivery is still open. Polling with a 1 ms sleep adds
            // up to about that much to the measured time.
            const auto done = db::scalar<int64_t>(
                conn,
                "select count(*) from webhook_deliveries where event_key = ? and client_id < 100 "
                "and status = 'delivered'",
                key);
            if (done.has_value() && *done == 99) break;
            if (std::chrono::steady_clock::now() > limit) {
                state.SkipWithError("the queue did not drain within 60 s");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    silent.reset();  // the stalled attempt ends at once instead of after its time limit
    dispatcher.Stop();
    state.counters["partners"] = 99;
}
// Argument 1 is the stalled case and 0 its reference. The fixed count runs five rounds on one
// database, 500 events in all, without trial runs to find an iteration count.
BENCHMARK(BM_QueueDrain)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    // Google Benchmark builds these names from the registrations above, adding the argument,
    // minimum time, iterations and real_time. A change to one of those settings must be repeated
    // here, or the name no longer matches.
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_WebhookPost/min_time:2.000/real_time", "BM_BareTlsPost/min_time:2.000/real_time"},
         {"BM_QueueDrain/1/iterations:5/real_time", "BM_QueueDrain/0/iterations:5/real_time"}});
}
