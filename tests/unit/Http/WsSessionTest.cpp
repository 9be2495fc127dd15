// WebSocket sessions over real loopback sockets, with a Beast client and a fake core.
#include "Http/WsSession.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpHelpers.h"
#include "Http/ReceiveBudget.h"
#include "Http/WebSocketUpgrade.h"
#include "processor/IWSSession.h"
#include "support/Eventually.h"
#include "support/FakeProcessor.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The session's log lines, compared as "<level> <message>".
const mvtest::LogOptions kSystemLog = {.loggers = {"System"}, .prefix = mvtest::LinePrefix::Level};
const mvtest::LogOptions kErrorLog = {.loggers = {"Error"}, .prefix = mvtest::LinePrefix::Level};

// Polls until the condition holds or 10 s pass.
template <class F>
bool eventually(F&& f) {
    return mvtest::Eventually(f, std::chrono::seconds(10));
}

// One server session on loopback (its I/O context on a thread of its own) and its client.
class Link {
public:
    Link() : guard_(net::make_work_guard(ioc_)) {}
    ~Link() {
        boost::system::error_code ignored;
        client.next_layer().close(ignored);
        core.ClearSessionCalls();
        core.on_diagnostic = nullptr;
        guard_.reset();
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void open(const std::string& target, const std::string& authorization = "",
              std::shared_ptr<Http::ReceiveBudget> budget = nullptr) {
        tcp::acceptor acceptor(ioc_, {net::ip::make_address("127.0.0.1"), 0});
        auto handshake = std::async(std::launch::async, [&] {
            client.next_layer().connect(acceptor.local_endpoint());
            client.set_option(websocket::stream_base::decorator([authorization](auto& req) {
                if (!authorization.empty())
                    req.set(beast::http::field::authorization, authorization);
            }));
            client.read_message_max(64 << 20);
            client.handshake(response, "127.0.0.1", target);
        });
        beast::tcp_stream stream(acceptor.accept(net::make_strand(ioc_)));
        beast::flat_buffer buffer;
        Http::request req;
        beast::http::read(stream, buffer, req);
        EXPECT_TRUE(Http::make_websocket_session(stream, req, core, {}, std::move(budget)));
        thread_ = std::thread([this] { ioc_.run(); });
        handshake.get();
        // A client session logs on first (before it, only the steps of a logon reach the
        // core); the calls the tests look at start after it.
        if (!Http::is_can_target(target)) {
            send(R"({"connect_request":{}})");
            core.ClearSessionCalls();
        }
    }

    // Sends one frame and waits until the core has seen it; returns the server's session.
    std::shared_ptr<IWSSession> send(const std::string& frame) {
        const std::size_t before = core.SessionCalls().size();
        client.text(true);
        client.write(net::buffer(frame));
        EXPECT_TRUE(eventually([&] { return core.SessionCalls().size() > before; }));
        return core.SessionCalls().back().session;
    }

    bool saw(const std::string& op) {
        return eventually([&] {
            for (const auto& c : core.SessionCalls())
                if (c.op == op) return true;
            return false;
        });
    }

private:
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> guard_;
    std::thread thread_;

public:
    mvtest::FakeProcessor core;  // after the context: sessions it holds go before the context
    net::io_context client_ioc;
    websocket::stream<tcp::socket> client{client_ioc};
    websocket::response_type response;
};

TEST(WsSession, HandshakeCarriesServerHeaderAndClassifiesTheTarget) {
    struct Case {
        std::string target, authorization;
        bool can;
        std::string token;
    };
    const Case cases[] = {
        {"/can", "Bearer tok1", true, "tok1"},
        {"/can/", "", true, ""},
        {"/can?x=1", "bearer tok2", true, ""},
        {"/CAN", "Bearer tok3", false, ""},
        {"/can//", "", false, ""},
        {"/cans", "", false, ""},
        {"/", "", false, ""},
    };
    // Each connection's lines are written within its address's budget: every case opens a
    // window of its own.
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    for (const Case& c : cases) {
        clock.Advance(std::chrono::seconds(11));
        mvtest::LogCapture system(kSystemLog);
        Link link;
        link.open(c.target, c.authorization);
        if (c.can) EXPECT_TRUE(link.saw("CanOpen"));
        EXPECT_EQ(link.response[beast::http::field::server], "Meridvolta.Server/3.0.260806");
        link.send(R"({"ping":{}})");
        const auto calls = link.core.SessionCalls();
        ASSERT_FALSE(calls.empty()) << c.target;
        if (c.can) {
            EXPECT_EQ(calls.front().op, "CanOpen") << c.target;
            EXPECT_EQ(calls.front().text, c.token) << c.target;
            EXPECT_EQ(calls.back().op, "CanMessage") << c.target;
        } else {
            EXPECT_EQ(calls.front().op, "HandleClientDiagnosticCommand") << c.target;
        }
        EXPECT_EQ(system.Count("WS accept start: 127.0.0.1:"), 1u) << system.Text();
        EXPECT_EQ(system.Count("WS accept ok: 127.0.0.1:"), 1u) << system.Text();
    }
}

TEST(WsSession, ReadEndsLogTheSessionOutOnce) {
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    clock.Advance(std::chrono::seconds(11));  // the address's lines in a window of their own
    {  // the client closes normally
        mvtest::LogCapture system(kSystemLog);
        Link link;
        link.open("/");
        link.send(R"({"ping":{}})");
        link.client.close(websocket::close_code::normal);
        EXPECT_TRUE(link.saw("Logout(false)"));
        EXPECT_TRUE(eventually([&] { return system.Count("WS read closed: ") == 1; }));
    }
    {  // "disconnect" is the client's forced logout; the connection stays
        Link link;
        link.open("/");
        link.send(R"({"disconnect":{}})");
        EXPECT_TRUE(link.saw("Logout(true)"));
        link.send(R"({"ping":{}})");
    }
    {  // a message over 8 MiB ends the session
        mvtest::LogCapture error(kErrorLog);
        Link link;
        link.open("/");
        link.send(R"({"ping":{}})");
        link.client.binary(true);
        boost::system::error_code ec;
        link.client.write(net::buffer(std::string(Http::kWsReadLimit + 1, 'x')), ec);
        beast::flat_buffer buffer;
        link.client.read(buffer, ec);  // the server's close frame
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(link.client.reason().code, websocket::close_code::too_big);
        EXPECT_TRUE(link.saw("Logout(false)"));
        EXPECT_TRUE(eventually([&] { return error.Count("WS read failed: ") == 1; }));
    }
}

// The writes of one burst happen inside a core operation on the session's strand, so none of
// them leaves before the burst ends: the limits are met exactly.
struct Burst {
    const char* name;
    std::vector<std::size_t> sizes;
    bool refused;
};

TEST(WsSession, WriteLimits) {
    const Burst bursts[] = {
        {"one message of 16 MiB", {16777216}, false},
        {"one message over 16 MiB", {16777217}, true},
        {"65536 messages", std::vector<std::size_t>(65536, 10), false},
        {"65537 messages", std::vector<std::size_t>(65537, 10), true},
        {"bytes up to the limit", {16777200, 16}, false},
        {"bytes past the limit", {16777200, 17}, true},
        {"an empty message", {0}, false},
    };
    for (const Burst& b : bursts) {
        mvtest::LogCapture error(kErrorLog);
        Link link;
        link.open("/");
        std::string clientIp;
        link.core.on_diagnostic = [&](const auto& session, std::string_view) {
            for (std::size_t n : b.sizes) session->write(std::string(n, 'x'));
            if (b.refused) session->write("{}");  // dropped without a log line
        };
        auto session = link.send(R"({"ping":{}})");
        std::size_t received = 0;
        boost::system::error_code ec;
        while (!ec && received < b.sizes.size()) {
            beast::flat_buffer buffer;
            link.client.read(buffer, ec);
            if (!ec) EXPECT_EQ(buffer.size(), b.sizes[received++]) << b.name;
        }
        if (b.refused) {
            EXPECT_TRUE(ec) << b.name;
            EXPECT_TRUE(link.saw("Logout(false)")) << b.name;
            EXPECT_EQ(error.Count("WS slow consumer disconnected (limits: 65536 messages / "
                                  "16777216 bytes, or over 1048576 bytes for 10 s; rejected "
                                  "message: "),
                      1u)
                << b.name << error.Text();
            // Torn down (the client's read failed above): the session has no peer any more;
            // the core names it from what it kept at logon.
            EXPECT_EQ(session->client_ip(), "") << b.name;
            EXPECT_EQ(session->client_port(), "") << b.name;
        } else {
            EXPECT_FALSE(ec) << b.name << ec.message();
            EXPECT_EQ(received, b.sizes.size()) << b.name;
            EXPECT_EQ(error.Text(), "") << b.name;
        }
    }
}

TEST(WsSession, FramesKeepOrderAndKind) {
    Link link;
    link.open("/");
    std::vector<std::string> sent = {std::string(4 << 20, 'L'), "{\"a\":1}", "[1]", "", "x"};
    for (int i = 0; i < 200; ++i) sent.push_back("{\"n\":" + std::to_string(i) + "}");
    // Written from a thread of its own, as the core's workers do.
    auto session = link.send(R"({"ping":{}})");
    std::thread writer([&] {
        for (auto m : sent) session->write(std::move(m));
    });
    for (const std::string& want : sent) {
        beast::flat_buffer buffer;
        link.client.read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), want);
        EXPECT_EQ(link.client.got_text(), !want.empty() && want[0] == '{') << want.substr(0, 10);
    }
    writer.join();
}

// Replies that the core writes inside its call are started there, not after the call and the
// work queued behind it: the first leaves while the call still runs, the rest follow in order.
TEST(WsSession, RepliesWrittenInTheCoreCallLeaveBeforeItReturns) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {"one reply", {R"({"pong":1})"}},
        {"text and binary replies", {R"({"a":1})", "[2]", "", R"({"d":4})"}},
    };
    for (const Case& c : cases) {
        Link link;
        link.open("/");
        std::promise<void> firstReceived;
        std::future<void> firstSeen = firstReceived.get_future();
        std::promise<bool> leftDuringCall;
        link.core.on_diagnostic = [&](const auto& session, std::string_view) {
            for (auto m : c.replies) session->write(std::move(m));
            // Held until the client has the first reply (or long enough to tell it never came).
            leftDuringCall.set_value(firstSeen.wait_for(std::chrono::seconds(5)) ==
                                     std::future_status::ready);
        };
        link.client.text(true);
        link.client.write(net::buffer(std::string(R"({"ping":{}})")));
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            beast::flat_buffer buffer;
            link.client.read(buffer);
            if (i == 0) firstReceived.set_value();
            EXPECT_EQ(beast::buffers_to_string(buffer.data()), c.replies[i]) << c.name;
            EXPECT_EQ(link.client.got_text(), !c.replies[i].empty() && c.replies[i][0] == '{')
                << c.name;
        }
        EXPECT_TRUE(leftDuringCall.get_future().get()) << c.name;
    }
}

// A reply written inside the core's call never overtakes a message that another thread wrote
// before it, though that one still has to reach the connection's strand.
TEST(WsSession, RepliesDoNotOvertakeEarlierWritesFromOtherThreads) {
    struct Case {
        const char* name;
        int others;  // messages written (and finished) by another thread first
        int replies;
    };
    const Case cases[] = {
        {"one earlier message, one reply", 1, 1},
        {"several earlier messages, several replies", 5, 3},
    };
    for (const Case& c : cases) {
        Link link;
        link.open("/");
        std::vector<std::string> want;
        for (int i = 0; i < c.others; ++i) want.push_back("{\"other\":" + std::to_string(i) + "}");
        for (int i = 0; i < c.replies; ++i) want.push_back("{\"reply\":" + std::to_string(i) + "}");
        link.core.on_diagnostic = [&](const auto& session, std::string_view) {
            std::thread other([&] {
                for (int i = 0; i < c.others; ++i) session->write(std::string(want[i]));
            });
            other.join();  // its writes have returned: they happened before the replies
            for (int i = 0; i < c.replies; ++i) session->write(std::string(want[c.others + i]));
        };
        link.send(R"({"ping":{}})");
        for (const std::string& expected : want) {
            beast::flat_buffer buffer;
            link.client.read(buffer);
            EXPECT_EQ(beast::buffers_to_string(buffer.data()), expected) << c.name;
        }
    }
}

TEST(WsSession, CloseSendsWhatWasWrittenBeforeIt) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // written before close()
        bool write_after;                 // a write and a second close after close()
    };
    const Case cases[] = {
        {"a kick notice then close", {R"({"kick":1})", R"({"redirect":2})"}, false},
        {"close, then a write and a second close", {}, true},
    };
    for (const Case& c : cases) {
        mvtest::LogCapture error(kErrorLog);
        Link link;
        link.open("/");
        link.core.on_diagnostic = [&](const auto& session, std::string_view) {
            for (auto m : c.before) session->write(std::move(m));
            session->close();
            if (c.write_after) {
                session->write("{\"late\":1}");
                session->close();
            }
        };
        link.send(R"({"ping":{}})");
        for (const std::string& want : c.before) {
            beast::flat_buffer buffer;
            link.client.read(buffer);
            EXPECT_EQ(beast::buffers_to_string(buffer.data()), want) << c.name;
        }
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        link.client.read(buffer, ec);
        EXPECT_EQ(ec, websocket::error::closed) << c.name << ec.message();
        EXPECT_EQ(link.client.reason().code, websocket::close_code::normal) << c.name;
        EXPECT_TRUE(link.saw("Logout(false)")) << c.name;
        EXPECT_EQ(error.Text(), "") << c.name;
    }
}

// Sessions that share one I/O context and its one thread, as the server's connections of a
// thread do, each with its client; one fake core for all.
class SharedContext {
public:
    SharedContext() : guard_(net::make_work_guard(ioc_)) {}
    ~SharedContext() {
        for (auto& c : clients) {
            boost::system::error_code ignored;
            c->next_layer().close(ignored);
        }
        core.ClearSessionCalls();
        core.on_diagnostic = nullptr;
        guard_.reset();
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Opens one more session and its client; the context's thread starts with the first.
    websocket::stream<tcp::socket>& open() {
        clients.push_back(std::make_unique<websocket::stream<tcp::socket>>(client_ioc_));
        auto& client = *clients.back();
        tcp::acceptor acceptor(client_ioc_, {net::ip::make_address("127.0.0.1"), 0});
        auto handshake = std::async(std::launch::async, [&] {
            client.next_layer().connect(acceptor.local_endpoint());
            client.handshake("127.0.0.1", "/");
        });
        beast::tcp_stream stream(acceptor.accept(net::make_strand(ioc_)));
        beast::flat_buffer buffer;
        Http::request req;
        beast::http::read(stream, buffer, req);
        EXPECT_TRUE(Http::make_websocket_session(stream, req, core, {}, nullptr));
        if (!thread_.joinable()) thread_ = std::thread([this] { ioc_.run(); });
        handshake.get();
        // Logged on, so that its commands reach the core.
        const std::size_t before = core.SessionCalls().size();
        client.text(true);
        client.write(net::buffer(std::string(R"({"connect_request":{}})")));
        EXPECT_TRUE(mvtest::Eventually([&] { return core.SessionCalls().size() > before; },
                                       std::chrono::seconds(10)));
        return client;
    }

private:
    net::io_context ioc_{1};
    net::executor_work_guard<net::io_context::executor_type> guard_;
    std::thread thread_;
    net::io_context client_ioc_;

public:
    mvtest::FakeProcessor core;  // after the context: sessions it holds go before the context
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
};

// A client that stops reading while a lot is written to it does not hold up the other
// connections of its thread: their replies keep coming while its messages wait.
TEST(WsSession, ASlowReaderDoesNotHoldUpItsThreadsOtherConnections) {
    // 200 messages of 64 KiB, far more than the sockets' buffers hold, within the queue limits.
    const std::string big = "[" + std::string(65535, 'x');
    std::atomic<int> bigs{0};
    SharedContext shared;  // after what its core's handler uses
    auto& slow = shared.open();
    auto& quick = shared.open();
    shared.core.on_diagnostic = [&](const auto& session, std::string_view frame) {
        if (frame == R"({"flood":{}})") {
            for (int i = 0; i < 200; ++i) session->write(std::string(big));
            bigs.fetch_add(200);
            return;
        }
        session->write(R"({"pong":{}})");
    };
    slow.text(true);
    slow.write(net::buffer(std::string(R"({"flood":{}})")));
    ASSERT_TRUE(eventually([&] { return bigs.load() == 200; }));
    quick.text(true);
    for (int i = 0; i < 20; ++i) {
        quick.write(net::buffer(std::string(R"({"ping":{}})")));
        const auto start = std::chrono::steady_clock::now();
        beast::flat_buffer buffer;
        quick.read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"pong":{}})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << i;
    }
    // The slow reader then gets all of its messages, whole and in order.
    slow.read_message_max(1 << 20);
    for (int i = 0; i < 200; ++i) {
        beast::flat_buffer buffer;
        slow.read(buffer);
        ASSERT_EQ(buffer.size(), big.size()) << i;
    }
}

// One masked client frame, written raw: final or not, with its payload.
std::string ClientFrame(bool fin, std::uint8_t opcode, const std::string& payload) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    out += static_cast<char>(0x80 | payload.size());  // short payloads only
    out += std::string(4, '\0');                      // a zero mask leaves the payload as it is
    return out + payload;
}

// The pieces of a message are its frames, counted below the stream: a message of one-byte
// fragments is refused with 1009 once past the bound, and one of empty continuation frames,
// which the stream never hands on, ends the connection as well. Either way the session logs
// out once and reads nothing more of a peer that goes on sending.
TEST(WsSession, PiecesAreFramesAndARefusedPeerIsReadNoMore) {
    struct Case {
        const char* name;
        std::string piece;
        bool closeFrame;  // 1009 reaches the client before the connection ends
    };
    const Case cases[] = {
        {"one-byte fragments", ClientFrame(false, 0x0, " "), true},
        {"empty continuation frames", ClientFrame(false, 0x0, ""), false},
    };
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.Advance(std::chrono::seconds(11));
        mvtest::LogCapture error(kErrorLog);
        Link link;
        link.open("/");
        std::string pieces = ClientFrame(false, 0x1, "{");
        for (std::size_t i = 0; i < Http::kWsMessagePieces + 10; ++i) pieces += c.piece;
        auto& socket = link.client.next_layer();
        boost::system::error_code ec;
        net::write(socket, net::buffer(pieces), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(link.saw("Logout(false)"));
        // More of the same is never read: the connection is soon gone, whatever the peer sends.
        socket.non_blocking(true);
        std::string received;
        EXPECT_TRUE(eventually([&] {
            char buffer[256];
            const std::size_t n = socket.read_some(net::buffer(buffer), ec);
            received.append(buffer, n);
            if (ec == net::error::would_block) net::write(socket, net::buffer(pieces), ec);
            return ec && ec != net::error::would_block;
        })) << ec.message();
        const std::string close = std::string("\x88\x02\x03\xf1", 4);  // close, 1009
        EXPECT_EQ(received.find(close) != std::string::npos, c.closeFrame) << received.size();
        EXPECT_EQ(error.Count("came in too many pieces"), 1u) << error.Text();
        EXPECT_EQ(link.core.SessionCalls().size(), 1u);  // the logout, and nothing dispatched
    }
}

// Partly received messages of all sessions draw on one budget as their bytes arrive; a message
// that would pass it is refused with "try again later", and what it held comes back.
TEST(WsSession, PartialMessagesShareTheReceiveBudget) {
    auto budget = std::make_shared<Http::ReceiveBudget>(1 << 20);
    Link holder;
    holder.open("/", "", budget);
    holder.send(R"({"ping":{}})");
    holder.client.binary(true);
    const std::string part(700 << 10, 'a');
    holder.client.write_some(false, net::buffer(part));  // a message begun, not ended
    ASSERT_TRUE(eventually([&] { return budget->InUse() >= part.size(); }));

    {
        mvtest::LogCapture error(mvtest::LogOptions{{"Error"}});
        Link refused;
        refused.open("/", "", budget);
        refused.client.binary(true);
        boost::system::error_code ec;
        refused.client.write(net::buffer(std::string(700 << 10, 'b')), ec);
        beast::flat_buffer buffer;
        refused.client.read(buffer, ec);
        // The server's close frame, unless the connection it ended at once, without reading the
        // rest of the message, was reset before this client (which reads only once its write
        // is done) could read it.
        if (ec == websocket::error::closed) {
            EXPECT_EQ(refused.client.reason().code, websocket::close_code::try_again_later);
        } else {
            EXPECT_TRUE(ec == net::error::connection_reset || ec == net::error::broken_pipe)
                << ec.message();
        }
        EXPECT_TRUE(refused.saw("Logout(false)"));
        EXPECT_EQ(error.Count("WS message refused: 127.0.0.1:"), 1u) << error.Text();
    }
    EXPECT_EQ(budget->InUse(), part.size() + 0u);  // the refused one gave its share back

    // The held message ends: it is dispatched whole, and its share comes back.
    holder.client.write_some(true, net::buffer(std::string("end")));
    ASSERT_TRUE(holder.saw("WSBinary"));
    EXPECT_TRUE(eventually([&] { return budget->InUse() == 0; }));

    // A connection that ends inside a message gives its share back too.
    holder.client.write_some(false, net::buffer(part));
    ASSERT_TRUE(eventually([&] { return budget->InUse() != 0; }));
    boost::system::error_code ignored;
    holder.client.next_layer().close(ignored);
    EXPECT_TRUE(eventually([&] { return budget->InUse() == 0; }));
}

}  // namespace
