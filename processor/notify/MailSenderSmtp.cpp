// One delivery attempt: the SMTP dialogue with the relay and its TLS set-up. Every step runs
// asynchronously on an I/O context that only the calling thread drives, so the stream's
// deadline bounds connect, handshake, each read and each write.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <initializer_list>
#include <optional>

#include "common/Base64.h"
#include "processor/notify/MailSender.h"
#include "processor/notify/MailText.h"
#include "transport/http/TLSClientContext.h"

namespace Processor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::string_view kHello = "EHLO meridvolta";
// A relay that never answers our close notification must not hold the sender for the rest of
// the deadline once the mail is through.
constexpr auto kTlsShutdownLimit = std::chrono::seconds(2);
// No relay sends a reply line this long (RFC 5321 allows 512 bytes); a longer one is a peer
// feeding us bytes without end.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct SmtpResponse {
    int code = 0;
    std::string text;
};

// One connection's state: its I/O context and the bytes received but not yet read as replies.
struct Link {
    asio::io_context& ioc;
    std::string buffer;
};

// Starts one asynchronous operation and drives the context until it completes. The stream's
// deadline makes every operation complete by itself.
template <class Start>
error_code Await(asio::io_context& ioc, Start&& start) {
    std::optional<error_code> result;
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    ioc.restart();
    while (!result && ioc.run_one() != 0) {
    }
    return result.value_or(asio::error::operation_aborted);
}

std::string Reason(const error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
}

template <class Stream>
bool Write(Stream& stream, Link& link, std::string_view bytes, std::string& error) {
    const error_code ec = Await(link.ioc, [&](auto handler) {
        asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
    if (!ec) return true;
    error = "SMTP write failed: " + Reason(ec);
    return false;
}

template <class Stream>
bool ReadLine(Stream& stream, Link& link, std::string& line, std::string& error) {
    std::size_t lf;
    while ((lf = link.buffer.find('\n')) == std::string::npos) {
        if (link.buffer.size() > kMaxReplyBytes) {
            error = "SMTP read failed: reply line too long";
            return false;
        }
        char chunk[4096];
        std::size_t got = 0;
        const error_code ec = Await(link.ioc, [&](auto handler) {
            stream.async_read_some(asio::buffer(chunk),
                                   [&got, handler](const error_code& e, std::size_t n) mutable {
                                       got = n;
                                       handler(e);
                                   });
        });
        if (ec) {
            error = "SMTP read failed: " + Reason(ec);
            return false;
        }
        link.buffer.append(chunk, got);
    }
    line = link.buffer.substr(0, lf + 1);
    link.buffer.erase(0, lf + 1);
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reply, possibly of several lines ("250-..." up to "250 ..."); lines without a leading code
// are noise and skipped.
template <class Stream>
bool ReadResponse(Stream& stream, Link& link, SmtpResponse& reply, std::string& error) {
    reply = {};
    std::size_t bytes = 0;
    for (;;) {
        std::string raw;
        if (!ReadLine(stream, link, raw, error)) return false;
        bytes += raw.size();
        if (bytes > kMaxReplyBytes) {
            error = "SMTP read failed: reply too long";
            return false;
        }
        const std::string line = MailText::Trim(raw);
        if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
            continue;
        }
        if (reply.code == 0) reply.code = std::stoi(line.substr(0, 3));
        if (!reply.text.empty()) reply.text += ' ';
        reply.text += line.size() > 4 ? line.substr(4) : line;
        if (line.size() == 3 || line[3] != '-') return true;
    }
}

bool Expect(const SmtpResponse& reply, std::initializer_list<int> accepted, std::string_view step,
            std::string& error) {
    for (int code : accepted) {
        if (reply.code == code) return true;
    }
    error = "SMTP " + std::string(step) + " rejected (" + std::to_string(reply.code) +
            "): " + reply.text;
    return false;
}

template <class Stream>
bool Command(Stream& stream, Link& link, std::string_view line, std::initializer_list<int> accepted,
             std::string_view step, std::string& error) {
    SmtpResponse reply;
    return Write(stream, link, std::string(line) + "\r\n", error) &&
           ReadResponse(stream, link, reply, error) && Expect(reply, accepted, step, error);
}

// AUTH LOGIN; a relay that does not offer it (504) gets AUTH PLAIN with the same credentials.
template <class Stream>
bool Authenticate(Stream& stream, Link& link, const MailSender::Config& c, std::string& error) {
    SmtpResponse reply;
    if (!Write(stream, link, "AUTH LOGIN\r\n", error) ||
        !ReadResponse(stream, link, reply, error)) {
        return false;
    }
    if (reply.code == 504) {
        const std::string token = std::string(1, '\0') + c.username + '\0' + c.password;
        return Command(stream, link, "AUTH PLAIN " + Common::toBase64(token), {235, 503},
                       "AUTH password", error);
    }
    return Expect(reply, {334}, "AUTH LOGIN", error) &&
           Command(stream, link, Common::toBase64(c.username), {334}, "AUTH username", error) &&
           Command(stream, link, Common::toBase64(c.password), {235, 503}, "AUTH password", error);
}

template <class Stream>
bool Deliver(Stream& stream, Link& link, const MailSender::Job& job, bool readGreeting,
             std::string& error) {
    const MailSender::Config& c = job.config;
    SmtpResponse reply;
    if (readGreeting &&
        !(ReadResponse(stream, link, reply, error) && Expect(reply, {220}, "greeting", error))) {
        return false;
    }
    if (!Command(stream, link, kHello, {250}, "EHLO", error)) return false;
    if (!c.username.empty() && !Authenticate(stream, link, c, error)) return false;
    if (!Command(stream, link, "MAIL FROM:<" + c.from_address + ">", {250}, "MAIL FROM", error) ||
        !Command(stream, link, "RCPT TO:<" + job.to + ">", {250, 251}, "RCPT TO", error) ||
        !Command(stream, link, "DATA", {354}, "DATA", error)) {
        return false;
    }
    const std::string payload =
        MailText::DotStuff(MailText::BuildMessage(c.from_name, c.from_address, job.to, job.subject,
                                                  job.text, job.html, MailText::MakeBoundary()));
    if (!Write(stream, link, payload, error) || !ReadResponse(stream, link, reply, error) ||
        !Expect(reply, {250}, "message", error)) {
        return false;
    }
    // The relay has the mail; how it answers QUIT changes nothing.
    std::string ignored;
    Command(stream, link, "QUIT", {221}, "QUIT", ignored);
    return true;
}

std::unique_ptr<ssl::context> MakeTlsContext(bool verify) {
    Transport::HTTPClientOptions options;
    options.verifyPeer = verify;
    // A trust store that cannot be loaded leaves verification on with nothing trusted: every
    // relay then fails the handshake, which is the safe outcome.
    error_code ignored;
    return Transport::TLSClientContext::Make(options, ignored);
}

bool PrepareTls(TlsStream& tls, const MailSender::Config& c, std::string& error) {
    const unsigned long code =
        Transport::TLSClientContext::PrepareConnection(tls.native_handle(), c.host, c.verify_tls);
    if (code == 0) return true;
    error =
        c.verify_tls ? "SMTP TLS hostname verification setup failed" : "SMTP TLS SNI setup failed";
    return false;
}

bool Handshake(TlsStream& tls, Link& link, std::string_view text, std::string& error) {
    const error_code ec = Await(link.ioc, [&](auto handler) {
        tls.async_handshake(ssl::stream_base::client, std::move(handler));
    });
    if (!ec) return true;
    error = std::string(text) +
            Transport::TLSClientContext::DescribeHandshakeError(tls.native_handle(), ec);
    return false;
}

void ShutdownTls(TlsStream& tls, Link& link) {
    auto& lowest = beast::get_lowest_layer(tls);
    lowest.expires_after(kTlsShutdownLimit);
    // The outcome is of no interest: the dialogue is over either way.
    Await(link.ioc, [&](auto handler) { tls.async_shutdown(std::move(handler)); });
}

bool Connect(beast::tcp_stream& stream, Link& link, const tcp::resolver::results_type& endpoints,
             std::string& error) {
    const error_code ec =
        Await(link.ioc, [&](auto handler) { stream.async_connect(endpoints, std::move(handler)); });
    if (!ec) return true;
    error = "SMTP connect failed: " + Reason(ec);
    return false;
}

}  // namespace

bool MailSender::Send(const Job& job, std::string& error) const {
    const Config& c = job.config;
    asio::io_context ioc;
    Link link{ioc, {}};
    tcp::resolver::results_type endpoints;
    {
        tcp::resolver resolver(ioc);
        error_code ec;
        endpoints = resolver.resolve(c.host, std::to_string(c.port), ec);
        if (ec) {
            error = "SMTP resolve failed: " + ec.message();
            return false;
        }
    }
    const auto timeout = std::chrono::seconds(c.timeout_sec);

    if (c.security == "tls") {
        const auto ctx = MakeTlsContext(c.verify_tls);
        TlsStream tls(beast::tcp_stream(ioc), *ctx);
        if (!PrepareTls(tls, c, error)) return false;
        beast::get_lowest_layer(tls).expires_after(timeout);
        if (!Connect(beast::get_lowest_layer(tls), link, endpoints, error) ||
            !Handshake(tls, link, "SMTP TLS handshake failed: ", error)) {
            return false;
        }
        const bool sent = Deliver(tls, link, job, true, error);
        ShutdownTls(tls, link);
        return sent;
    }

    beast::tcp_stream tcp(ioc);
    tcp.expires_after(timeout);
    if (!Connect(tcp, link, endpoints, error)) return false;
    SmtpResponse greeting;
    if (!ReadResponse(tcp, link, greeting, error) || !Expect(greeting, {220}, "greeting", error)) {
        return false;
    }
    if (c.security == "none") {
        // A password goes in clear only to a relay on this machine, whatever the name resolved to.
        error_code ec;
        const auto peer = tcp.socket().remote_endpoint(ec);
        if (!c.username.empty() && (ec || !peer.address().is_loopback())) {
            error = "SMTP authentication without TLS is refused for a relay that is not loopback";
            return false;
        }
        return Deliver(tcp, link, job, false, error);
    }
    if (!Command(tcp, link, kHello, {250}, "EHLO", error) ||
        !Command(tcp, link, "STARTTLS", {220}, "STARTTLS", error)) {
        return false;
    }
    const auto ctx = MakeTlsContext(c.verify_tls);
    TlsStream tls(std::move(tcp), *ctx);
    if (!PrepareTls(tls, c, error)) return false;
    beast::get_lowest_layer(tls).expires_after(timeout);
    if (!Handshake(tls, link, "SMTP STARTTLS handshake failed: ", error)) return false;
    // Anything sent in clear before the handshake is not part of the protected dialogue.
    link.buffer.clear();
    const bool sent = Deliver(tls, link, job, false, error);
    ShutdownTls(tls, link);
    return sent;
}

}  // namespace Processor
