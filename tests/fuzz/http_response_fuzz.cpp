// Responses of outside HTTP servers, read by the outbound client's exchange (status handling,
// body limits, progress). The bytes come from an in-memory stream; nothing goes on the network.
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http/HTTPExchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const bool withProgress : {false, true}) {
        boost::asio::io_context ioc;
        // Open but never connected: the exchange only asks whether it is open.
        boost::asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.open(boost::asio::ip::tcp::v4(), ec);
        if (ec) return 0;
        int errors = 0;
        Transport::HTTPExchange exchange("HttpFuzz", ioc, Transport::HTTPClientOptions{},
                                         [&](int, std::string_view) { ++errors; });
        boost::beast::test::stream client(ioc);
        boost::beast::test::stream server(ioc);
        client.connect(server);
        client.append(bytes);
        server.close();  // end of stream after the bytes
        std::string body;
        if (withProgress) {
            uint64_t last = 0;
            body = exchange.RequestWithProgress(client, socket, "h:80", "/", "POST", "x",
                                                [&](uint64_t got, uint64_t total, int percent) {
                                                    if (got < last || percent < 0) std::abort();
                                                    last = got;
                                                });
        } else {
            body = exchange.Request(client, socket, "h:80", "/", "GET", "");
        }
        // A failure is reported exactly once and yields no body.
        if (errors > 1 || (errors == 1 && !body.empty())) std::abort();
        if (errors == 0 && exchange.LastStatus() >= 400) std::abort();
    }
    return 0;
}
