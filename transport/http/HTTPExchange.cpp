#include "transport/http/HTTPExchange.h"

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>

#include "common/Logger.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool HasControlOrSpace(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool ValidPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

HTTPExchange::HTTPExchange(std::string className, boost::asio::io_context& ioc,
                           const HTTPClientOptions& options, IImpl::ErrorCallback onError)
    : className_(std::move(className)),
      ioc_(ioc),
      options_(options),
      onError_(std::move(onError)),
      errorLog_(Common::GetLogger(Common::kErrorLogger)) {}

HTTPExchange::~HTTPExchange() = default;

void HTTPExchange::Fail(std::string_view where, std::string_view step, int value,
                        std::string_view message) {
    errorLog_->error("{0} :: {1}: (v: {2:d}, m:{3})", where, step, value, message);
    if (onError_) onError_(value, message);
}

bool HTTPExchange::ConnectDirect(tcp::socket& socket, const std::string& host,
                                 const std::string& port) {
    if (!ValidPort(port)) {
        // The resolver would take such a number modulo 65536 and connect to another port.
        Fail(className_, "resolver error", asio::error::service_not_found);
        return false;
    }
    tcp::resolver::results_type endpoints;
    auto ec = BlockingIO::Resolve(ioc_, host, port, options_.resolveTimeout, endpoints);
    if (ec) {
        Fail(className_, "resolver error", ec);
        return false;
    }
    ec = Step(
        socket, [&](auto handler) { asio::async_connect(socket, endpoints, handler); },
        options_.connectTimeout);
    if (ec) {
        Fail(className_, "connect error", ec);
        return false;
    }
    return true;
}

std::unique_ptr<HTTPExchange::Message> HTTPExchange::Build(const std::string& hostHeader,
                                                           std::string_view target,
                                                           std::string_view method,
                                                           std::string_view body) const {
    // Both go into the request head as they are: CR LF or spaces would inject fields.
    if (target.empty() || HasControlOrSpace(target) || HasControlOrSpace(hostHeader))
        return nullptr;
    const bool post = method == "POST";
    auto request = std::make_unique<Message>(post ? http::verb::post : http::verb::get,
                                             boost::beast::string_view(target.data(), target.size()),
                                             11);
    request->set(http::field::host, hostHeader);
    request->set(http::field::user_agent,
                 boost::beast::string_view(kUserAgent.data(), kUserAgent.size()));
    if (post || !body.empty()) request->content_length(body.size());
    request->body().assign(body.data(), body.size());
    return request;
}

std::string HTTPExchange::Finish(const std::string& where,
                                 http::response<http::string_body>& response) {
    lastStatus_ = response.result_int();
    if (lastStatus_ >= 400) {
        std::string reason(response.reason());
        if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
        Fail(where, "http status error", lastStatus_, reason);
        return {};
    }
    return std::move(response.body());
}

}  // namespace Transport
