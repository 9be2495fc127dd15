#include "transport/http/PublicPeer.h"

#include <boost/asio/connect.hpp>
#include <vector>

#include "transport/http/BlockingIO.h"

namespace Transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Step = PublicPeerResult::Step;

PublicPeerResult ConnectPublicPeer(asio::io_context& ioc, tcp::socket& socket,
                                   const std::string& host, const std::string& port,
                                   const AddressPolicy& policy,
                                   std::chrono::milliseconds resolveLimit,
                                   std::chrono::milliseconds connectLimit) {
    tcp::resolver::results_type resolved;
    auto ec = BlockingIO::Resolve(ioc, host, port, resolveLimit, resolved);
    if (ec) return {Step::kResolve, ec};
    std::vector<tcp::endpoint> targets;
    for (const auto& entry : resolved) {
        if (IsBlockedAddress(entry.endpoint().data(), policy)) return {Step::kRefused, {}};
        targets.push_back(entry.endpoint());
    }
    if (targets.empty()) return {Step::kResolve, asio::error::host_not_found};

    auto close = [&socket] {
        boost::system::error_code ignored;  // closing aborts a pending attempt, or gives it up
        socket.close(ignored);
    };
    ec = BlockingIO::Run(
        ioc, connectLimit, [&](auto handler) { asio::async_connect(socket, targets, handler); },
        close);
    if (ec) {
        close();  // the last address tried may leave its socket open
        return {Step::kConnect, ec};
    }

    // The peer actually connected must pass as well: it is one of the checked addresses, and
    // this keeps it so whatever the connecting code becomes.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || IsBlockedAddress(peer.data(), policy)) {
        close();
        return {Step::kRefused, {}};
    }
    return {Step::kConnected, {}};
}

}  // namespace Transport
