#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "Http/RangedFileBody.h"
#include "common/Version.h"
#include "processor/StorageUpload.h"
#include "processor/StoredContent.h"

// What the router decides and answers with: tokens, cookies, the same-origin test, the
// cross-origin headers, the reply builders, Content-Disposition names, the upload reply and the
// classification of paths. All stateless; they run on the I/O thread serving the request.
namespace Http {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using string_response = http::response<http::string_body>;
using file_response = http::response<ranged_file_body>;

using Common::kServerName;

// Beast of Boost 1.74 takes its own string view.
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// Tokens and cookies; an empty text means "none".
std::string get_bearer_token(const request& req);
std::string get_cookie(const request& req, std::string_view name);
std::string get_query_token(std::string_view target);
std::string refresh_cookie_name(std::string_view slot);
std::string refresh_cookie_header(std::string_view name, std::string_view value,
                                  std::int64_t maxAge);

// True when the request has no Origin, or its Origin's host equals the Host header (ignoring
// case). X-Forwarded-Host is consulted only when trustForwardedHost is set, i.e. when the peer
// is a proxy named in the settings.
bool is_same_origin_request(const request& req, bool trustForwardedHost);

// Whether the peer address is one of the proxies named by setting TrustedProxies of section
// Network (comma-separated addresses; none by default).
bool is_trusted_proxy(std::string_view peerIp);

// Cross-origin headers every built reply carries.
template <class Body>
void add_cors(const request& req, http::response<Body>& res) {
    res.set("Cross-Origin-Opener-Policy", "same-origin");
    res.set("Cross-Origin-Embedder-Policy", "credentialless");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    const auto origin = req[http::field::origin];
    if (!origin.empty()) {
        res.set(http::field::access_control_allow_origin, origin);
        res.set(http::field::vary, "Origin");
    }
}

string_response make_cors_preflight(const request& req);
// Status reply with Cache-Control "max-age=0".
string_response value(std::string body, unsigned status, std::string_view contentType,
                      const request& req);
// 200 reply.
string_response value(std::string body, std::string_view contentType, std::string_view cacheControl,
                      const request& req);
string_response bad_request(const request& req, std::string_view text);
// The status line and header fields of a reply as they go on the wire, ending with the empty
// line; the same bytes Beast's serializer writes before the body. Replaces the contents of out,
// whose storage is reused.
void format_response_head(const http::response_header<>& head, std::string& out);
string_response stored_value(const Processor::StoredContent& content, const request& req);
file_response stored_file_value(const Processor::StoredContent& content, const request& req);

std::string storage_filename_ascii(std::string_view name);
std::string storage_filename_rfc5987(std::string_view name);
std::string storage_upload_json(const Processor::StorageUpload& upload);

// Path after the first "api/" (empty when none), whether its first segment names a supported
// API version (1) or not (0), and the removed legacy HTML pages.
std::string_view query_api_cat(std::string_view path);
int version_api_cat(std::string_view path);
bool is_legacy_web_control_path(std::string_view path);
// Whether an upgrade's target opens a worker-node link: its path (up to the first '?', without
// one trailing '/') is "/can".
bool is_can_target(std::string_view target);

}  // namespace Http
