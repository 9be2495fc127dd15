// The gathering write layer under a server WebSocket stream, over real loopback sockets: what
// reaches the socket, when, in how many writes, and what a Beast client reads.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Http/GatherStream.h"
#include "support/CountedStream.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using TestSupport::CountedStream;
using ServerWs = websocket::stream<Http::GatherStream<CountedStream>>;

// A server stream over the gathering layer and a Beast client, both run on the test's thread.
class Pair {
public:
    Pair() : server(ioc_), client(ioc_) {
        tcp::acceptor acceptor(ioc_, {net::ip::make_address("127.0.0.1"), 0});
        beast::get_lowest_layer(client).socket().connect(acceptor.local_endpoint());
        acceptor.accept(beast::get_lowest_layer(server).socket());
        bool accepted = false;
        bool handshook = false;
        server.async_accept([&](beast::error_code ec) { accepted = !ec; });
        client.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) { handshook = !ec; });
        ioc_.run();
        ioc_.restart();
        EXPECT_TRUE(accepted && handshook);
        server.text(true);
    }

    std::size_t writes() { return beast::get_lowest_layer(server).rate_policy().writes; }
    std::size_t unread() { return beast::get_lowest_layer(client).socket().available(); }
    Http::GatherStream<CountedStream>& gather() { return server.next_layer(); }

    // Writes each message after the one before completed, as the session's queue does.
    // With batch, the messages are gathered and the last one carries them.
    void write_all(const std::vector<std::string>& messages, bool batch) {
        if (batch) gather().Gather();
        std::size_t next = 0;
        std::function<void()> write_next = [&] {
            if (next == messages.size()) return;
            if (batch && next + 1 == messages.size()) gather().FlushWithNext();
            server.async_write(net::buffer(messages[next++]),
                               [&](beast::error_code ec, std::size_t) {
                                   ASSERT_FALSE(ec) << ec.message();
                                   write_next();
                               });
        };
        write_next();
        ioc_.run();
        ioc_.restart();
    }

    // Writes one message but leaves it gathered; returns when its write completed.
    void gather_one(const std::string& message) {
        bool done = false;
        server.async_write(net::buffer(message), [&](beast::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, message.size());
            done = true;
        });
        ioc_.run();
        ioc_.restart();
        EXPECT_TRUE(done);
    }

    // Runs until nothing is left to do, or for at most 10 s.
    void run_bounded() {
        ioc_.run_for(std::chrono::seconds(10));
        ioc_.restart();
    }

    std::vector<std::string> read(std::size_t count) {
        std::vector<std::string> got;
        for (std::size_t i = 0; i < count; ++i) {
            beast::flat_buffer buffer;
            client.read(buffer);
            got.push_back(beast::buffers_to_string(buffer.data()));
        }
        return got;
    }

private:
    net::io_context ioc_;

public:
    ServerWs server;
    websocket::stream<beast::tcp_stream> client;
};

std::vector<std::string> Messages(std::size_t count, std::size_t size) {
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < count; ++i) {
        std::string m = std::to_string(i) + ":";
        m.resize(size, static_cast<char>('a' + i % 26));
        messages.push_back(std::move(m));
    }
    return messages;
}

TEST(GatherStream, BatchLeavesInOneWriteAndArrivesWholeInOrder) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t size;  // over the WebSocket stream's 4 KiB fragments too
        bool batch;
        std::size_t writes;
    };
    const Case kCases[] = {
        {"one message, batched", 1, 20, true, 1},
        {"three small messages, batched", 3, 20, true, 1},
        {"two hundred small messages, batched", 200, 40, true, 1},
        // The last message's first fragment carries the batch; its other two pass on their own.
        {"fragmented messages, batched", 3, 10000, true, 3},
        {"three small messages, not batched", 3, 20, false, 3},
        {"two hundred small messages, not batched", 200, 40, false, 200},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        const auto messages = Messages(c.count, c.size);
        const std::size_t before = pair.writes();
        pair.write_all(messages, c.batch);
        EXPECT_EQ(pair.writes() - before, c.writes);
        EXPECT_EQ(pair.gather().Gathered(), 0u);
        EXPECT_EQ(pair.read(c.count), messages);
    }
}

TEST(GatherStream, NothingLeavesBeforeTheBatchsLastMessage) {
    Pair pair;
    const std::size_t before = pair.writes();
    pair.gather().Gather();
    pair.gather_one("first");
    pair.gather_one("second");
    EXPECT_EQ(pair.writes(), before);
    EXPECT_EQ(pair.unread(), 0u);
    EXPECT_GT(pair.gather().Gathered(), 0u);
    pair.gather().FlushWithNext();
    pair.gather_one("third");
    EXPECT_EQ(pair.writes(), before + 1);
    EXPECT_EQ(pair.read(3), (std::vector<std::string>{"first", "second", "third"}));
    // Afterwards writes pass straight through again.
    pair.gather_one("fourth");
    EXPECT_EQ(pair.writes(), before + 2);
    EXPECT_EQ(pair.read(1), std::vector<std::string>{"fourth"});
}

// A control frame the stream makes while a batch is gathered keeps its place in the batch.
TEST(GatherStream, PingMadeWhileGatheringLeavesInItsPlace) {
    Pair pair;
    pair.gather().Gather();
    pair.gather_one("before");
    bool pinged = false;
    pair.server.async_ping("p", [&](beast::error_code ec) { pinged = !ec; });
    pair.gather_one("between");  // runs the ping's write too
    EXPECT_TRUE(pinged);
    EXPECT_EQ(pair.unread(), 0u);
    pair.gather().FlushWithNext();
    pair.gather_one("after");
    std::vector<std::string> seen;
    pair.client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) seen.push_back("ping " + std::string(payload));
    });
    for (int i = 0; i < 3; ++i) seen.push_back(pair.read(1).front());
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "ping p", "between", "after"}));
}

// The peer closes while a batch is gathered: the stream's close reply joins the batch, and the
// batch with it leaves before the connection is torn down.
TEST(GatherStream, CloseReplyMadeWhileGatheringIsSentBeforeTheTeardown) {
    Pair pair;
    pair.gather().Gather();
    pair.gather_one("before");
    std::optional<beast::error_code> closed;
    std::optional<beast::error_code> read;
    pair.client.async_close(websocket::close_code::normal,
                            [&](beast::error_code ec) { closed = ec; });
    beast::flat_buffer buffer;
    pair.server.async_read(buffer, [&](beast::error_code ec, std::size_t) { read = ec; });
    pair.run_bounded();
    ASSERT_TRUE(read && closed);
    EXPECT_EQ(*read, websocket::error::closed);
    EXPECT_FALSE(*closed) << closed->message();  // the close reply came
    EXPECT_EQ(pair.client.reason().code, websocket::close_code::normal);
    EXPECT_EQ(pair.gather().Gathered(), 0u);
}

TEST(GatherStream, DiscardForgetsTheBatchAndPassesWritesThrough) {
    Pair pair;
    pair.gather().Gather();
    pair.gather_one("dropped");
    pair.gather().Discard();
    EXPECT_EQ(pair.gather().Gathered(), 0u);
    const std::size_t before = pair.writes();
    pair.gather_one("kept");
    EXPECT_EQ(pair.writes(), before + 1);
    EXPECT_EQ(pair.read(1), std::vector<std::string>{"kept"});
}

}  // namespace
