#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace Transport {

// Blocking steps with a time limit, for the synchronous outbound clients: each step starts one
// asynchronous operation on an I/O context that only the calling thread runs, and drives that
// context until the operation completes or the limit passes.
class BlockingIO {
public:
    // What is left until deadline in whole milliseconds, rounded up (a limit cut down would end
    // a step before its time); zero once it has passed.
    static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }

    // Runs the operation that start(handler) begins. When limit passes first, abort() is called
    // (it must make the operation complete, e.g. by closing its socket or cancelling its
    // resolver), the completion is awaited, and the result is timed_out. Otherwise the result is
    // the operation's own error code.
    template <class Start, class Abort>
    static boost::system::error_code Run(boost::asio::io_context& ioc,
                                         std::chrono::milliseconds limit, Start&& start,
                                         Abort&& abort) {
        std::optional<boost::system::error_code> result;
        start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });

        const auto deadline = std::chrono::steady_clock::now() + limit;
        ioc.restart();
        while (!result && std::chrono::steady_clock::now() < deadline) {
            if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) ioc.restart();
        }
        if (result) return *result;

        abort();
        // The aborted operation still completes (with operation_aborted); its handler refers to
        // this frame, so wait for it before returning.
        ioc.restart();
        while (!result) {
            if (ioc.run_one() == 0) break;  // no work left: nothing refers to this frame
        }
        return boost::asio::error::timed_out;
    }

    // Resolves host and port (a decimal text) within limit.
    static boost::system::error_code Resolve(
        boost::asio::io_context& ioc, const std::string& host, const std::string& port,
        std::chrono::milliseconds limit,
        boost::asio::ip::tcp::resolver::results_type& endpoints) {
        boost::asio::ip::tcp::resolver resolver(ioc);
        return Run(
            ioc, limit,
            [&](auto handler) {
                resolver.async_resolve(
                    host, port,
                    [&endpoints, handler](const boost::system::error_code& e,
                                          boost::asio::ip::tcp::resolver::results_type r) mutable {
                        endpoints = std::move(r);
                        handler(e);
                    });
            },
            [&] { resolver.cancel(); });
    }
};

}  // namespace Transport
