// A burst of 200 small frames from a server WebSocket stream to one reading client over
// loopback, plain and TLS, each frame written when the one before completed (as a session's
// queue writes). Batched: the frames go through the gathering layer the sessions use, and the
// burst reaches the socket in one write. The reference, in the same run: the same stream and
// layer writing each frame on its own, as the sessions did before. Each iteration is one burst
// until the client has read all of it; beside the time, the writes the socket took per burst.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Http/GatherStream.h"
#include "Http/security/CertGenerator.h"
#include "support/RatioMain.h"
#include "tests/support/CountedStream.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::size_t kBurst = 200;

using TestSupport::CountedStream;

// A server certificate for 127.0.0.1, made once in a temporary folder.
net::ssl::context& ServerTls() {
    static net::ssl::context ctx = [] {
        net::ssl::context c(net::ssl::context::tls_server);
        char dir[] = "/tmp/mvbench-tls-XXXXXX";
        std::string error;
        if (!mkdtemp(dir) || !Crypto::CreateInternalRootCA(std::string(dir) + "/root", error) ||
            !Crypto::IssueServerCert("127.0.0.1", true, dir, 1)) {
            std::fprintf(stderr, "no certificate: %s\n", error.c_str());
            std::abort();
        }
        c.use_certificate_chain_file(std::string(dir) + "/server.crt");
        c.use_private_key_file(std::string(dir) + "/server.key", net::ssl::context::pem);
        std::filesystem::remove_all(dir);
        return c;
    }();
    return ctx;
}

net::ssl::context& ClientTls() {
    static net::ssl::context ctx(net::ssl::context::tls_client);  // verifies nothing
    return ctx;
}

// The server stream over the gathering layer and its client, run on one thread.
template <bool Tls>
class Rig {
public:
    using ServerNext = std::conditional_t<Tls, beast::ssl_stream<CountedStream>, CountedStream>;
    using ClientNext =
        std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    Rig() : server_(make_server()), client_(make_client()) {
        tcp::acceptor acceptor(ioc_, {net::ip::make_address("127.0.0.1"), 0});
        beast::get_lowest_layer(client_).socket().connect(acceptor.local_endpoint());
        acceptor.accept(beast::get_lowest_layer(server_).socket());
        if constexpr (Tls) {
            server_.next_layer().next_layer().async_handshake(net::ssl::stream_base::server,
                                                              [](beast::error_code) {});
            client_.next_layer().async_handshake(net::ssl::stream_base::client,
                                                 [](beast::error_code) {});
            run();
        }
        server_.async_accept([](beast::error_code) {});
        client_.async_handshake("127.0.0.1", "/", [](beast::error_code) {});
        run();
        server_.text(true);
        for (std::size_t i = 0; i < kBurst; ++i) {
            frames_.push_back(R"({"change_contact_state":{"id":)" + std::to_string(100000 + i) +
                              R"(,"state":1,"name":"user )" + std::to_string(i) + R"("}})");
        }
    }

    // One burst, written frame after frame and read whole by the client.
    bool Burst(bool batched) {
        batched_ = batched;
        next_ = 0;
        read_ = 0;
        failed_ = false;
        if (batched_) server_.next_layer().Gather();
        write_next();
        read_next();
        run();
        return !failed_ && read_ == kBurst;
    }

    std::size_t Writes() { return beast::get_lowest_layer(server_).rate_policy().writes; }

private:
    websocket::stream<Http::GatherStream<ServerNext>> make_server() {
        if constexpr (Tls) {
            return websocket::stream<Http::GatherStream<ServerNext>>(ioc_, ServerTls());
        } else {
            return websocket::stream<Http::GatherStream<ServerNext>>(ioc_);
        }
    }
    websocket::stream<ClientNext> make_client() {
        if constexpr (Tls) {
            return websocket::stream<ClientNext>(ioc_, ClientTls());
        } else {
            return websocket::stream<ClientNext>(ioc_);
        }
    }

    void run() {
        ioc_.run();
        ioc_.restart();
    }
    void write_next() {
        if (next_ == kBurst) return;
        if (batched_ && next_ + 1 == kBurst) server_.next_layer().FlushWithNext();
        server_.async_write(net::buffer(frames_[next_++]),
                            [this](beast::error_code ec, std::size_t) {
                                if (ec)
                                    failed_ = true;
                                else
                                    write_next();
                            });
    }
    void read_next() {
        if (read_ == kBurst) return;
        client_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                failed_ = true;
                return;
            }
            buffer_.consume(buffer_.size());
            ++read_;
            read_next();
        });
    }

    net::io_context ioc_{1};
    websocket::stream<Http::GatherStream<ServerNext>> server_;
    websocket::stream<ClientNext> client_;
    std::vector<std::string> frames_;
    beast::flat_buffer buffer_;
    bool batched_ = false;
    std::size_t next_ = 0;
    std::size_t read_ = 0;
    bool failed_ = false;
};

template <bool Tls>
void Burst(benchmark::State& state, bool batched) {
    Rig<Tls> rig;
    const std::size_t before = rig.Writes();
    for (auto _ : state) {
        if (!rig.Burst(batched)) {
            state.SkipWithError("the burst did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
    state.counters["socket_writes_per_burst"] = benchmark::Counter(
        static_cast<double>(rig.Writes() - before) / static_cast<double>(state.iterations()));
}

void BM_PlainBurstBatched(benchmark::State& state) { Burst<false>(state, true); }
void BM_PlainBurstOneWriteEach(benchmark::State& state) { Burst<false>(state, false); }
void BM_TlsBurstBatched(benchmark::State& state) { Burst<true>(state, true); }
void BM_TlsBurstOneWriteEach(benchmark::State& state) { Burst<true>(state, false); }

BENCHMARK(BM_PlainBurstBatched);
BENCHMARK(BM_PlainBurstOneWriteEach);
BENCHMARK(BM_TlsBurstBatched);
BENCHMARK(BM_TlsBurstOneWriteEach);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv,
                                  {{"BM_PlainBurstBatched", "BM_PlainBurstOneWriteEach"},
                                   {"BM_TlsBurstBatched", "BM_TlsBurstOneWriteEach"}});
}
