#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <string>

namespace Http {

// A request body read into a string that grows with the bytes that arrive. Beast's string body
// reserves the whole announced Content-Length before the first byte arrives, so a header alone
// would take up to the body limit of memory; this one takes nothing before the first byte, then
// at most kFirstReserve (or what arrived), and doubles, never past the announced length. So its
// room stays within twice the bytes received plus kFirstReserve, and the receive budget charges
// the bytes received. The request is released as an ordinary string body
// (see as_string_request).
struct arriving_string_body {
    using value_type = std::string;

    // The room taken with the first bytes of a body.
    static constexpr std::size_t kFirstReserve = 4096;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            length_ = static_cast<std::size_t>(*length);
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t extra = boost::asio::buffer_size(buffers);
            const std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            const std::size_t needed = size + extra;
            if (needed > body_.capacity()) {
                std::size_t room = std::max({needed, body_.capacity() * 2, kFirstReserve});
                if (length_ != 0) room = std::max(needed, std::min(room, length_));
                body_.reserve(room);
            }
            body_.resize(needed);
            char* dest = body_.data() + size;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                std::copy_n(static_cast<const char*>(b.data()), b.size(), dest);
                dest += b.size();
            }
            ec = {};
            return extra;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::size_t length_ = 0;  // the announced length; 0 when none was announced
    };

    using writer = boost::beast::http::string_body::writer;
};

// The request with its body as the ordinary string body the router takes (the string moves).
inline boost::beast::http::request<boost::beast::http::string_body> as_string_request(
    boost::beast::http::request<arriving_string_body>&& req) {
    return boost::beast::http::request<boost::beast::http::string_body>(std::move(req.base()),
                                                                        std::move(req.body()));
}

}  // namespace Http
