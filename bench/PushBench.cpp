// Web push: one encryption (fresh ephemeral key, ECDH, HKDF, AES-128-GCM) plus one VAPID
// token (ES256), beside a bare AES-128-GCM seal plus one ECDSA signature with keys made
// beforehand; and whole deliveries (resolve, TCP, TLS handshake, request, answer) to an HTTPS
// sink on loopback, as deliveries per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/Crypto.h"
#include "processor/notify/PushCrypto.h"
#include "processor/notify/PushNotificationSender.h"
#include "support/RatioMain.h"
#include "tests/support/HttpRequestReader.h"
#include "tests/support/TempDir.h"

namespace {

namespace PC = Processor::PushCrypto;
namespace asio = boost::asio;

// Both the full encryption and the bare seal take these 300 bytes, so their ratio compares equal
// payloads.
const std::string kPayload(300, 'x');
constexpr const char* kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kVapidPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";

// The private key is decoded once, ahead of the loop, so only encryption and signing are timed. If
// decoding fails, value_or leaves the key empty.
void BM_EncryptAndSign(benchmark::State& state) {
    const std::string keyText = Common::Base64UrlDecode(kVapidPrivate).value_or("");
    const PC::Bytes key(keyText.begin(), keyText.end());
    for (auto _ : state) {
        PC::Bytes body;
        if (!PC::Encrypt(kUaPublic, kAuth, kPayload, body)) state.SkipWithError("encrypt");
        std::string token =
            PC::SignVapidToken(key, "https://push.example.net", 1700000000, "mailto:a@b.c");
        benchmark::DoNotOptimize(body.data());
        benchmark::DoNotOptimize(token.data());
    }
}
BENCHMARK(BM_EncryptAndSign);

// Reference: the two primitives alone, with the key and the cipher key ready.
void BM_BareAesGcmAndEcdsa(benchmark::State& state) {
    // The signing key, cipher key and IV are made once, which keeps key generation and random
    // bytes out of the timed loop.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    unsigned char cek[16], iv[12], tag[16];
    RAND_bytes(cek, sizeof(cek));
    RAND_bytes(iv, sizeof(iv));
    // GCM output is as long as its input, so the ciphertext fills 300 of these 316 bytes; the tag
    // goes to its own array.
    std::string out(kPayload.size() + 16, '\0');
    const std::string input = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9.eyJhdWQiOiJodHRwczovL3B1c2gi";
    for (auto _ : state) {
        // Both contexts are created and freed in each iteration, so their allocation counts
        // towards the reference.
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, cek, iv);
        EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(kPayload.data()),
                          static_cast<int>(kPayload.size()));
        // The output position uses len as EncryptUpdate left it, 300, before this call overwrites
        // it. GCM adds no bytes here, but the tag can be read only after this step.
        EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(c);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        unsigned char sig[80];
        // On entry sigLen is the buffer's capacity and on return the signature's length, so it is
        // set again for each signature. A DER-encoded P-256 signature takes at most 72 bytes and
        // fits in 80.
        size_t sigLen = sizeof(sig);
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size());
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(tag);
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_BareAesGcmAndEcdsa);

// An HTTPS push service on loopback that answers every request with 201.
class Sink {
public:
    // The order matters: the certificate files must exist before the TLS context loads them, and
    // the acceptor must listen and its port be known before the thread starts to accept. A failed
    // openssl command aborts the process.
    Sink() {
        cert_ = dir_.File("sink.pem");
        key_ = dir_.File("sink.key");
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
            key_ + " -out " + cert_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::abort();
        setenv("SSL_CERT_FILE", cert_.c_str(), 1);  // the sink's certificate is its own CA
        tls_.use_certificate_chain_file(cert_);
        tls_.use_private_key_file(key_, asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        // Port 0 lets the system choose a free port, which local_endpoint reports after the bind.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve blocks in accept, so a flag alone would not wake it. stop_ is set first, then a
    // throwaway connection makes accept return; in the reverse order the thread could go back to
    // waiting and join would hang.
    ~Sink() {
        stop_ = true;
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(ioc_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    // Serves one connection at a time on the sink's own thread. A failed accept, handshake or read
    // drops that connection and moves on to the next.
    void Serve() {
        while (!stop_) {
            // A TLS stream cannot be reused for another session, so each connection gets a new
            // one, closed when it goes out of scope.
            asio::ssl::stream<asio::ip::tcp::socket> s(ioc_, tls_);
            boost::system::error_code ec;
            acceptor_.accept(s.next_layer(), ec);
            // After the destructor's wake-up connection, continue returns to the loop condition,
            // which ends the thread.
            if (ec || stop_) continue;
            s.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            mvtest::ReadHttpRequest(s, ec);
            if (ec) continue;
            // The temporary string outlives this blocking write. The answer announces the close,
            // so the connection is not kept for another request.
            asio::write(s,
                        asio::buffer(std::string("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n"
                                                 "Connection: close\r\n\r\n")),
                        ec);
            s.shutdown(ec);
        }
    }

    mvtest::TempDir dir_;
    std::string cert_, key_;
    // Declared before acceptor_, which is built on it and must be destroyed first.
    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{ioc_};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_DeliveryToLocalSink(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the certificate and the listening thread are then made only once.
    static Sink sink;
    auto quiet =
        std::make_shared<spdlog::logger>("push", std::make_shared<spdlog::sinks::null_sink_mt>());
    Processor::PushNotificationSender sender(quiet, quiet);
    Processor::PushNotificationSender::SendConfig config;
    config.vapid_private_key = kVapidPrivate;
    config.subject = "mailto:a@b.c";
    config.allow_loopback = true;
    const Processor::PushNotificationSender::Subscription sub{
        1, "https://localhost:" + std::to_string(sink.Port()) + "/p", kUaPublic, kAuth};
    int64_t sent = 0;
    for (auto _ : state) {
        // The comparison adds 1 for a Sent result and 0 for any other.
        sent += sender.SendToSubscription(sub, kPayload, config) ==
                Processor::PushNotificationSender::SendResult::Sent;
    }
    // A single failed delivery marks the whole run as an error, so a rate that includes failures
    // is not reported as valid.
    if (sent != static_cast<int64_t>(state.iterations())) state.SkipWithError("a delivery failed");
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// Much of a delivery is spent waiting for the sink's thread, which this thread's CPU time would
// miss, so the rate uses wall-clock time.
BENCHMARK(BM_DeliveryToLocalSink)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    // Only the encryption has a reference to be divided by; the delivery figure is in no pair.
    return mvbench::RunWithRatios(argc, argv, {{"BM_EncryptAndSign", "BM_BareAesGcmAndEcdsa"}});
}
