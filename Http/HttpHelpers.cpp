/*
 * Reads credentials, origin and paths out of a request and builds the replies that go back. The
 * readers cut header and target text into views with split and trim, and copy out a string only
 * for the piece they return; a missing or malformed piece gives an empty string. Both value
 * overloads pass through plain_reply, and both stored-content builders take their fields from
 * set_disposition_and_ranges, so a header changed in either place changes for its whole family. In
 * the stored-content builders the order of the header calls matters, because a later set replaces
 * an earlier one. format_response_head comes last, turning a finished header into wire text.
 */
#include "Http/HttpHelpers.h"

#include <cctype>
#include <string>
#include <vector>

#include "common/JSONSymbolsScreener.h"
#include "common/Settings.h"
#include "common/URLDecode.h"

namespace Http {
namespace {

// Matched whole and case-sensitively after is_legacy_web_control_path has taken off the outer
// slashes, so entries are written without them.
constexpr std::string_view kLegacyPages[] = {
    "main",         "install",        "entered",           "enter",       "logon",
    "authfail",     "adminerror",     "bannedadminaccess", "my.js",       "createnewgroup",
    "editgroup",    "deletegroup",    "createnewuser",     "edituser",    "deleteuser",
    "editsettings", "createnewadmin", "editadmin",         "deleteadmin", "apitokens"};

// Returns views into text, which must outlive the result. Empty pieces are kept: "a,,b" gives "a",
// "" and "b", and an empty text gives one empty piece, so the result always has an element 0.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// ASCII-style comparison for host names, addresses and media types. The casts to unsigned char are
// needed because toupper is undefined for the negative values a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Strips the IPv4-mapped prefix, so that an IPv4 peer seen through an IPv6 socket compares equal
// to its plain dotted form. The dot is required because a mapped address written in hex groups
// would leave a tail that is no IPv4 text; such an address stays as it is.
std::string_view unmapped(std::string_view ip) {
    constexpr std::string_view kMapped = "::ffff:";
    if (ip.size() > kMapped.size() && iequals(ip.substr(0, kMapped.size()), kMapped) &&
        ip.find('.') != std::string_view::npos)
        ip.remove_prefix(kMapped.size());
    return ip;
}

// Types a browser may show in its own window: none of them runs script.
bool is_inline_safe(std::string_view type) {
    // Parameters don't count: "text/plain; charset=utf-8" is compared as "text/plain". Without a
    // ';' find returns npos and substr keeps the whole text.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    constexpr std::string_view kSafe[] = {"image/jpeg", "image/png",  "image/gif",
                                          "image/webp", "video/mp4",  "video/webm",
                                          "audio/mpeg", "audio/wav",  "audio/ogg",
                                          "text/plain"};
    for (std::string_view s : kSafe) {
        if (iequals(type, s)) return true;
    }
    return false;
}

void set_disposition_and_ranges(const Processor::StoredContent& content, http::fields& f) {
    f.set(http::field::server, bsv(kServerName));
    // Uploaded bytes are the users': never sniffed, never run as a page of this origin, and
    // saved rather than shown unless their type is harmless.
    f.set("X-Content-Type-Options", "nosniff");
    f.set("Content-Security-Policy", "default-src 'none'; sandbox");
    f.set(http::field::content_type, content.content_type);
    f.set(http::field::cache_control, content.cache_control);
    f.set(http::field::accept_ranges, "bytes");
    if (!content.etag.empty()) f.set(http::field::etag, content.etag);
    if (!content.content_range.empty()) f.set(http::field::content_range, content.content_range);
    // An error reply ends here, with no Content-Disposition, so its text isn't offered as a
    // download under the stored file's name.
    if (!content.ok) return;
    const std::string kind = is_inline_safe(content.content_type) ? "inline" : "attachment";
    if (!content.file_name.empty()) {
        // Two forms of the name: a plain ASCII one for clients that don't know the extended
        // parameter, and the exact one, percent-encoded, for those that do.
        f.set(http::field::content_disposition,
              kind + "; filename=\"" + storage_filename_ascii(content.file_name) +
                  "\"; filename*=UTF-8''" + storage_filename_rfc5987(content.file_name));
    } else if (kind == "attachment") {
        // With no file name, inline needs no header since showing is the default, but attachment
        // must still be sent or the browser could display the content.
        f.set(http::field::content_disposition, kind);
    }
}

}  // namespace

// The scheme must read exactly "Bearer", followed by one space. The token is the second piece;
// whatever follows a further space is ignored.
std::string get_bearer_token(const request& req) {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return {};
    const auto pieces = split(std::string_view(it->value().data(), it->value().size()), ' ');
    if (pieces.size() >= 2 && pieces[0] == "Bearer") return std::string(pieces[1]);
    return {};
}

// The first cookie with the name wins. A piece must split into exactly a name and a value, so a
// cookie whose value itself contains '=' is passed over; values meant to be read back here must
// not contain one.
std::string get_cookie(const request& req, std::string_view name) {
    const auto it = req.find(http::field::cookie);
    if (it == req.end()) return {};
    for (std::string_view piece :
         split(std::string_view(it->value().data(), it->value().size()), ';')) {
        const auto parts = split(piece, '=');
        if (parts.size() != 2) continue;
        if (trim(parts[0]) == name) return std::string(trim(parts[1]));
    }
    return {};
}

// Returns the value of the first pair whose key is one of the three accepted names, even if that
// value is empty. Splitting comes before decoding, so an encoded '&' or '=' stays part of its
// value: "/x?a=1&token=p%26q" gives "p&q".
std::string get_query_token(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos || q + 1 >= target.size()) return {};
    for (std::string_view piece : split(target.substr(q + 1), '&')) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = Common::URLDecode(piece.substr(0, eq));
        if (key == "t" || key == "token" || key == "access_token") {
            return Common::URLDecode(piece.substr(eq + 1));
        }
    }
    return {};
}

// An empty result means the slot was refused. The length and character limits keep ';', '=',
// spaces and line breaks out of the cookie name, where they would change the header's meaning.
std::string refresh_cookie_name(std::string_view slot) {
    if (slot.size() < 16 || slot.size() > 64) return {};
    for (char c : slot) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
    }
    return "mv_refresh_" + std::string(slot);
}

// Name and value go in unescaped, so both must already be free of ';' and line breaks. A negative
// maxAge is written as 0, which tells the browser to drop the cookie at once. The browser returns
// the cookie only for paths under /api/v1.0, so moving the API means changing Path too.
std::string refresh_cookie_header(std::string_view name, std::string_view value,
                                  std::int64_t maxAge) {
    std::string out;
    out.append(name).append("=").append(value).append("; Path=/api/v1.0; Max-Age=");
    out += std::to_string(maxAge < 0 ? 0 : maxAge);
    out += "; HttpOnly; Secure; SameSite=Strict";
    return out;
}

bool is_same_origin_request(const request& req, bool trustForwardedHost) {
    const auto originField = req[http::field::origin];
    const std::string_view origin(originField.data(), originField.size());
    if (origin.empty()) return true;
    const std::size_t scheme = origin.find("://");
    // An opaque origin, sent as the word "null", has no "://" and is refused here.
    if (scheme == std::string_view::npos) return false;
    std::string_view host = origin.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    const auto hostField = req[http::field::host];
    if (iequals(host, std::string_view(hostField.data(), hostField.size()))) return true;
    if (!trustForwardedHost) return false;
    const auto fwdField = req["X-Forwarded-Host"];
    std::string_view forwarded(fwdField.data(), fwdField.size());
    // Proxies in a chain append to this header, separated by commas; the first entry is the one
    // compared.
    forwarded = trim(forwarded.substr(0, forwarded.find(',')));
    return !forwarded.empty() && iequals(forwarded, host);
}

// Addresses are compared as text after unmapped, not parsed, so an IPv6 proxy has to be listed in
// the same spelling as the peer address. An empty list or peer trusts nobody.
bool is_trusted_proxy(std::string_view peerIp) {
    const std::string list = Common::Read(Common::Settings::kTrustedProxies);
    if (list.empty() || peerIp.empty()) return false;
    const std::string_view peer = unmapped(peerIp);
    // The pieces point into list, so it has to stay alive for the whole loop.
    for (std::string_view item : split(list, ',')) {
        item = trim(item);
        if (!item.empty() && iequals(unmapped(item), peer)) return true;
    }
    return false;
}

string_response make_cors_preflight(const request& req) {
    string_response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    // The requested header names are echoed back; the fixed list answers a preflight that names
    // none.
    const auto asked = req[http::field::access_control_request_headers];
    res.set(http::field::access_control_allow_headers,
            asked.empty()
                ? boost::beast::string_view("Content-Type, Authorization, X-Requested-With")
                : asked);
    // In seconds: 24 * 3600, one day.
    res.set(http::field::access_control_max_age, "86400");
    add_cors(req, res);
    res.body() = "CORS preflight successful";
    res.content_length(res.body().size());
    return res;
}

namespace {

// Header fields, the body and its length; a reply to HEAD keeps the length but no body.
string_response plain_reply(std::string body, unsigned status, std::string_view contentType,
                            std::string_view cacheControl, const request& req) {
    string_response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, bsv(kServerName));
    res.set(http::field::content_type, bsv(contentType));
    res.set(http::field::cache_control, bsv(cacheControl));
    res.keep_alive(req.keep_alive());
    add_cors(req, res);
    // The length is taken before the body is moved away, and for HEAD it is the only trace of the
    // body.
    res.content_length(body.size());
    if (req.method() != http::verb::head) res.body() = std::move(body);
    return res;
}

}  // namespace

string_response value(std::string body, unsigned status, std::string_view contentType,
                      const request& req) {
    return plain_reply(std::move(body), status, contentType, "max-age=0", req);
}

string_response value(std::string body, std::string_view contentType, std::string_view cacheControl,
                      const request& req) {
    return plain_reply(std::move(body), 200, contentType, cacheControl, req);
}

// Sets its own fields instead of using plain_reply, so it carries no Cache-Control and no
// cross-origin headers.
string_response bad_request(const request& req, std::string_view text) {
    string_response res{http::status::bad_request, req.version()};
    res.set(http::field::server, "Boost.Beast/357");
    res.set(http::field::content_type, "text/html");
    res.keep_alive(req.keep_alive());
    res.content_length(text.size());
    if (req.method() != http::verb::head) res.body() = std::string(text);
    return res;
}

void format_response_head(const http::response_header<>& head, std::string& out) {
    out.clear();
    const unsigned version = head.version();
    const unsigned status = head.result_int();
    // A template whose digits are overwritten in place: version 11 puts '1' at 5 and 7, and status
    // 404 puts 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4 at 9 to 11. It holds only for
    // three-digit statuses. The length appended below leaves out the terminating zero.
    char line[] = "HTTP/1.1 200 ";
    line[5] = static_cast<char>('0' + version / 10);
    line[7] = static_cast<char>('0' + version % 10);
    line[9] = static_cast<char>('0' + status / 100);
    line[10] = static_cast<char>('0' + status / 10 % 10);
    line[11] = static_cast<char>('0' + status % 10);
    out.append(line, sizeof line - 1);
    // Beast gives the standard phrase for the status when none was set.
    const auto reason = head.reason();
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& field : head) {
        // The name as text, since fields outside Beast's enumeration, such as
        // X-Content-Type-Options, have no enum value of their own.
        const auto name = field.name_string();
        const auto text = field.value();
        out.append(name.data(), name.size());
        out += ": ";
        out.append(text.data(), text.size());
        out += "\r\n";
    }
    out += "\r\n";
}

string_response stored_value(const Processor::StoredContent& content, const request& req) {
    string_response res{static_cast<http::status>(content.status), req.version()};
    set_disposition_and_ranges(content, res.base());
    res.keep_alive(req.keep_alive());
    add_cors(req, res);
    // Has to follow add_cors, which sets this field to same-origin; the later set replaces it, so
    // other sites may embed stored content.
    res.set("Cross-Origin-Resource-Policy", "cross-origin");
    if (req.method() == http::verb::head) {
        // A HEAD reply has no body to measure, so the length comes from the content's description,
        // or is 0 for a failure.
        res.content_length(content.ok ? content.total_size : 0);
    } else {
        res.body() = content.ok ? content.data : content.error;
        res.content_length(res.body().size());
    }
    return res;
}

file_response stored_file_value(const Processor::StoredContent& content, const request& req) {
    // The file the core opened and described: the bytes sent are the ones the header announces.
    ranged_file_body::value_type file;
    // On failure nothing of the content's description is used: the reply is a bare 404 with an
    // empty body.
    if (!file.assign(content.file, content.offset, content.length)) {
        file_response res{http::status::not_found, req.version()};
        res.set(http::field::server, bsv(kServerName));
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "max-age=0");
        res.keep_alive(req.keep_alive());
        add_cors(req, res);
        res.content_length(0);
        return res;
    }
    file_response res{static_cast<http::status>(content.status), req.version()};
    set_disposition_and_ranges(content, res.base());
    res.keep_alive(req.keep_alive());
    // Must come before the move below, after which the file belongs to the reply.
    if (req.method() == http::verb::head) file.skip_body();
    res.body() = std::move(file);
    // The length of the range sent, not of the file: 100 bytes from offset 500 announce 100. HEAD
    // announces the same number.
    res.content_length(content.length);
    add_cors(req, res);
    res.set("Cross-Origin-Resource-Policy", "cross-origin");
    return res;
}

// Makes a name fit for a quoted header string. A quote or backslash would end or escape the
// string, and control characters could break the header line. Replacement is per byte, so a
// two-byte UTF-8 letter becomes "__".
std::string storage_filename_ascii(std::string_view name) {
    if (name.empty()) return "download";
    std::string out(name);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u > 0x7E) c = '_';
    }
    return out;
}

// Percent-encodes each byte outside letters, digits and kKeep, with the high half first: a space
// becomes %20, and byte 0xC3 becomes %C3 from 0xC3 >> 4 = 12 and 0xC3 & 0x0F = 3. The reserve
// covers the worst case of three characters per byte.
std::string storage_filename_rfc5987(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKeep = "!#$&+-.^_`|~";
    std::string out;
    out.reserve(name.size() * 3);
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The bound keeps bytes of multibyte letters encoded even in a locale where isalnum
        // accepts them.
        if (std::isalnum(u) && u < 0x80) {
            out += c;
        } else if (kKeep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

// The offset and the two limits are written for success and failure alike, so a refused client
// still learns them. The ids appear only when they are set, and every text goes through JSON
// screening.
std::string storage_upload_json(const Processor::StorageUpload& upload) {
    std::string out = "{\"ok\":";
    if (upload.ok) {
        out += "true";
        if (!upload.upload_id.empty()) {
            out += ",\"upload_id\":\"";
            Common::JSON::ScreenAppend(out, upload.upload_id);
            out += '"';
        }
        if (!upload.blob_id.empty()) {
            const std::string id = Common::JSON::Screen(upload.blob_id);
            out += ",\"blob_id\":\"" + id + "\",\"url\":\"/api/storage/blobs/" + id + '"';
        }
    } else {
        out += "false,\"error\":\"";
        Common::JSON::ScreenAppend(out, upload.error);
        out += '"';
    }
    out += ",\"offset\":" + std::to_string(upload.offset);
    out += ",\"max_chunk_size\":" + std::to_string(upload.max_chunk_size);
    out += ",\"max_object_size\":" + std::to_string(upload.max_object_size);
    out += '}';
    return out;
}

// The match may be anywhere in the path, and a query string stays in the result:
// "/api/v1.0/users?x=1" gives "v1.0/users?x=1".
std::string_view query_api_cat(std::string_view path) {
    const std::size_t pos = path.find("api/");
    if (pos == std::string_view::npos) return {};
    return path.substr(pos + 4);
}

int version_api_cat(std::string_view path) {
    const std::size_t pos = path.find("api/");
    if (pos == std::string_view::npos || pos + 4 >= path.size()) return 0;
    std::string_view rest = path.substr(pos + 4);
    // Cuts at a slash or a query, so "/api/v1?x=1" yields "v1" and counts as supported, while
    // "v1.1" doesn't.
    rest = rest.substr(0, rest.find_first_of("/?"));
    return (rest == "v1.0" || rest == "v1") ? 1 : 0;
}

// At most one slash is taken from each end, so "/main/" matches and "/" ends up empty and doesn't.
// The path must come without its query, as "main?x=1" equals no entry.
bool is_legacy_web_control_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return false;
    for (std::string_view name : kLegacyPages) {
        if (path == name) return true;
    }
    return false;
}

bool is_can_target(std::string_view target) {
    // The query goes first; otherwise the slash in "/can/?x=1" wouldn't be at the end and would
    // stay.
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path == "/can";
}

}  // namespace Http
