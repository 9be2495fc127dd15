/*
 * Maps malformed or ambiguous requests to an HTTP status and builds the reply that carries it.
 * framing_refusal judges a header that was parsed, read_error_status a read that failed; in both,
 * 0 means there is no status to send. A nonzero result can go to refusal_response, which needs no
 * request and so can answer one that could not be parsed.
 */
#include "Http/RequestFraming.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string>
#include <vector>

namespace Http {

namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kNotImplemented = 501;

// The transfer codings of every Transfer-Encoding field, in order; false when a field holds
// none.
bool transfer_codings(const http::request_header<>& req, std::vector<std::string>& codings) {
    // Repeated fields are joined into one list in the order they came, so the last coding is
    // judged over all of them.
    const auto fields = req.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        const http::token_list list(field->value());
        bool any = false;
        for (const auto& coding : list) {
            codings.emplace_back(coding.data(), coding.size());
            any = true;
        }
        if (!any) return false;
    }
    return true;
}

unsigned transfer_encoding_refusal(const http::request_header<>& req) {
    if (req.version() < 11) return kBadRequest;
    if (req.count(http::field::content_length) != 0) return kBadRequest;
    std::vector<std::string> codings;
    // The empty test also protects back() below, which needs at least one element.
    if (!transfer_codings(req, codings) || codings.empty()) return kBadRequest;
    if (!boost::beast::iequals(codings.back(), "chunked")) return kBadRequest;
    // Chunked twice frames the body twice; any other coding is one we do not decode.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (boost::beast::iequals(codings[i], "chunked")) return kBadRequest;
    }
    // "chunked" alone gives 0 and "gzip, chunked" gives 501, while "chunked, gzip" and "chunked,
    // chunked" were already refused with 400.
    return codings.size() > 1 ? kNotImplemented : 0;
}

}  // namespace

unsigned framing_refusal(const http::request_header<>& req) {
    const std::size_t hosts = req.count(http::field::host);
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1; a 1.0 request may
    // leave Host out.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return kBadRequest;
    if (req.count(http::field::transfer_encoding) != 0) return transfer_encoding_refusal(req);
    return 0;
}

unsigned read_error_status(const boost::system::error_code& ec) {
    // Values have meaning only within their category: a socket error could share a number with a
    // parser error, so other categories leave before the cast.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    switch (static_cast<http::error>(ec.value())) {
        case http::error::header_limit:
            return 431;
        case http::error::body_limit:
            return 413;
        case http::error::bad_line_ending:
        case http::error::bad_method:
        case http::error::bad_target:
        case http::error::bad_version:
        case http::error::bad_field:
        case http::error::bad_value:
        case http::error::bad_content_length:
        case http::error::bad_transfer_encoding:
        case http::error::bad_chunk:
        case http::error::bad_chunk_extension:
        case http::error::bad_obs_fold:
            return kBadRequest;
        default:
            return 0;
    }
}

string_response refusal_response(unsigned status) {
    string_response res{static_cast<http::status>(status), 11};
    res.set(http::field::server, bsv(kServerName));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == 503) res.set(http::field::retry_after, "5");
    res.keep_alive(false);
    const auto reason = http::obsolete_reason(res.result());
    res.body().assign(reason.data(), reason.size());
    // Set after the body is filled, since the length is read from it.
    res.content_length(res.body().size());
    return res;
}

}  // namespace Http
