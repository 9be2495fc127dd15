/*
 * Checks where ConnectPublicPeer connects under a given AddressPolicy and which step it reports
 * when it does not. The target is a Backlog, whose queue records every connection that reached it,
 * so a count of 0 proves that a refused address was not even contacted.
 */
#include "transport/http/PublicPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "tests/unit/transport/http/TestPeers.h"
namespace {

using namespace std::chrono_literals;
using Step = Transport::PublicPeerResult::Step;
using TestPeers::Backlog;

TEST(PublicPeerTest, ConnectsOnlyWhereThePolicyAdmits) {
    Backlog listener;
    const std::string closedPort = std::to_string(TestPeers::FreePort());
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        // An empty policy keeps loopback out; {true, false} sets the first flag, which lets it in.
        Transport::AddressPolicy policy;
        Step step;
        int connections;
    };
    const Case kCases[] = {
        {"loopback literal", "127.0.0.1", listener.Port(), {}, Step::kRefused, 0},
        {"loopback by name", "localhost", listener.Port(), {}, Step::kRefused, 0},
        {"mapped loopback", "::ffff:127.0.0.1", listener.Port(), {}, Step::kRefused, 0},
        {"loopback allowed", "127.0.0.1", listener.Port(), {true, false}, Step::kConnected, 1},
        {"loopback name allowed", "localhost", listener.Port(), {true, false}, Step::kConnected, 1},
        {"nothing listening", "127.0.0.1", closedPort, {true, false}, Step::kConnect, 0},
        // Refused by the resolver from /etc/services, without a query on the network.
        {"unknown service", "127.0.0.1", "no-such-service-here", {true, false}, Step::kResolve, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        const auto result =
            Transport::ConnectPublicPeer(ioc, socket, c.host, c.port, c.policy, 5s, 5s);
        EXPECT_EQ(result.step, c.step) << result.error.message();
        EXPECT_EQ(socket.is_open(), c.step == Step::kConnected);
        // A policy refusal carries no error code, as no system call failed; only the resolve and
        // connect steps do.
        EXPECT_EQ(static_cast<bool>(result.error),
                  c.step == Step::kConnect || c.step == Step::kResolve);
        socket.close();
        // Connections stay queued after the client closes, so they can still be counted here.
        // Taken also empties the queue, so the next case starts from 0.
        EXPECT_EQ(listener.Taken(), c.connections);
    }
}

}  // namespace
