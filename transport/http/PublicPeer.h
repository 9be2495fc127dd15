#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "transport/http/AddressPolicy.h"

namespace Transport {

// How a connection to an address a user or a partner chose came about.
struct PublicPeerResult {
    enum class Step {
        kConnected,  // the socket is connected to an address the policy admits
        kResolve,    // the name did not resolve (error says why)
        kRefused,    // the policy refused an address: nothing was connected
        kConnect,    // no admitted address accepted the connection (error says why)
    };
    Step step = Step::kConnected;
    boost::system::error_code error;
};

// The one way the server connects to a host a user or a partner named (push services,
// webhooks). Resolves host and port within resolveLimit; refuses the whole attempt when the
// policy refuses any address the name resolves to (a name whose answers mix public and inner
// addresses gains nothing); connects within connectLimit to exactly the checked addresses, in
// the resolver's order, so that no second resolution can be answered differently; then checks
// the address actually connected to once more. The socket is left open only when the result is
// kConnected. Blocks the calling thread, driving `ioc`, which only the calling thread runs.
PublicPeerResult ConnectPublicPeer(boost::asio::io_context& ioc,
                                   boost::asio::ip::tcp::socket& socket, const std::string& host,
                                   const std::string& port, const AddressPolicy& policy,
                                   std::chrono::milliseconds resolveLimit,
                                   std::chrono::milliseconds connectLimit);

// The two steps of ConnectPublicPeer, for callers that give each its own time limit. A null
// policy admits every address: only for a host the server's operator configured (the vendor
// link), never for one a user or a partner chose.
// Resolves within limit and keeps the addresses in the resolver's order in `targets`; kRefused
// (and no targets) when the policy refuses any of them.
PublicPeerResult ResolvePeer(boost::asio::io_context& ioc, const std::string& host,
                             const std::string& port, const AddressPolicy* policy,
                             std::chrono::milliseconds limit,
                             std::vector<boost::asio::ip::tcp::endpoint>& targets);
// Connects within limit to the first of targets that accepts, then checks the peer connected
// to once more. The socket is left open only when the result is kConnected.
PublicPeerResult ConnectPeer(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket,
                             const std::vector<boost::asio::ip::tcp::endpoint>& targets,
                             const AddressPolicy* policy, std::chrono::milliseconds limit);

}  // namespace Transport
