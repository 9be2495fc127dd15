/*
 * Resolves a host and connects a socket to it, applying an address policy at both points unless
 * the policy is null. ResolvePeer fills a list of endpoints, and ConnectPeer takes that list
 * instead of the name, so no second lookup can bring in an unchecked address. ConnectPublicPeer
 * joins the two with a policy that is always applied.
 */
#include "transport/http/PublicPeer.h"

#include <boost/asio/connect.hpp>
#include <vector>

#include "transport/http/BlockingIO.h"

namespace Transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Step = PublicPeerResult::Step;

PublicPeerResult ResolvePeer(asio::io_context& ioc, const std::string& host,
                             const std::string& port, const AddressPolicy* policy,
                             std::chrono::milliseconds limit, std::vector<tcp::endpoint>& targets) {
    targets.clear();
    tcp::resolver::results_type resolved;
    const auto ec = BlockingIO::Resolve(ioc, host, port, limit, resolved);
    if (ec) return {Step::kResolve, ec};
    for (const auto& entry : resolved) {
        // One blocked address refuses the whole name: if the first of two addresses passes and the
        // second is blocked, the first is dropped from targets too.
        if (policy != nullptr && IsBlockedAddress(entry.endpoint().data(), *policy)) {
            targets.clear();
            return {Step::kRefused, {}};
        }
        targets.push_back(entry.endpoint());
    }
    if (targets.empty()) return {Step::kResolve, asio::error::host_not_found};
    // Here kConnected means only that targets is filled and may be used; no socket has been
    // touched yet.
    return {Step::kConnected, {}};
}

PublicPeerResult ConnectPeer(asio::io_context& ioc, tcp::socket& socket,
                             const std::vector<tcp::endpoint>& targets, const AddressPolicy* policy,
                             std::chrono::milliseconds limit) {
    auto close = [&socket] {
        boost::system::error_code ignored;  // closing aborts a pending attempt, or gives it up
        socket.close(ignored);
    };
    // async_connect tries the targets in order until one accepts, and the limit covers the whole
    // sequence, so a slow first address leaves less time for the others.
    auto ec = BlockingIO::Run(
        ioc, limit, [&](auto handler) { asio::async_connect(socket, targets, handler); }, close);
    if (ec) {
        close();  // the last address tried may leave its socket open
        return {Step::kConnect, ec};
    }

    // The peer actually connected must pass as well: it is one of the checked addresses, and
    // this keeps it so whatever the connecting code becomes.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // An unreadable peer counts as refused even without a policy, since an address that cannot be
    // read cannot be checked. The error is left empty, so callers must go by the step.
    if (ec || (policy != nullptr && IsBlockedAddress(peer.data(), *policy))) {
        close();
        return {Step::kRefused, {}};
    }
    return {Step::kConnected, {}};
}

PublicPeerResult ConnectPublicPeer(asio::io_context& ioc, tcp::socket& socket,
                                   const std::string& host, const std::string& port,
                                   const AddressPolicy& policy,
                                   std::chrono::milliseconds resolveLimit,
                                   std::chrono::milliseconds connectLimit) {
    std::vector<tcp::endpoint> targets;
    const auto resolved = ResolvePeer(ioc, host, port, &policy, resolveLimit, targets);
    // A failed lookup or a refused address is returned as it is, before the socket is opened.
    if (resolved.step != Step::kConnected) return resolved;
    return ConnectPeer(ioc, socket, targets, &policy, connectLimit);
}

}  // namespace Transport
