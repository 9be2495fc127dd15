#include "Http/Router.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/HTMLSymbolsScreener.h"
#include "common/JsonParse.h"
#include "common/URLDecode.h"
#include "processor/IProcessor.h"
#include "security/BurstLimiter.h"

namespace Http {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNoStore = "no-store, no-cache, must-revalidate";
constexpr std::string_view kDownloadCache = "max-age=300";
constexpr std::size_t kSpeedTestSize = 102400;
constexpr std::int64_t kDefaultRefreshMaxAge = 2592000;

constexpr std::string_view kStaticNames[] = {"/index.html",
                                             "/favicon.ico",
                                             "/favicon-16x16.png",
                                             "/favicon-32x32.png",
                                             "/apple-touch-icon.png",
                                             "/manifest.webmanifest",
                                             "/android-chrome-192x192.png",
                                             "/android-chrome-512x512.png",
                                             "/site.webmanifest",
                                             "/robots.txt",
                                             "/sw.js",
                                             "/placeholder.svg"};
constexpr std::string_view kStaticPrefixes[] = {"/assets/", "/icons/", "/audio/"};
constexpr std::string_view kWindowsPackageMarks[] = {
    "/MeridvoltaClient-Installer", "/MeridvoltaClient-Portable",
    "/download/MeridvoltaClient-Installer", "/download/MeridvoltaClient-Portable"};

// Fixed downloads: exact view, the file in the bin folder, and the content type.
struct Download {
    std::string_view view;
    bool contains;
    std::string_view file;
    std::string_view type;
};
constexpr Download kDownloads[] = {
    {"/MeridvoltaClient-Distr.tar.bz2", false, "lin_distr.tar.bz2", "application/gzip"},
    {"/update/x64/MeridvoltaClient.exe", true, "MeridvoltaClientX64.exe", "application/exe"},
    {"/update/MeridvoltaClient.exe", false, "MeridvoltaClient.exe", "application/exe"},
    {"/update/x64/MeridvoltaClient", false, "MeridvoltaClientX64", "application/exe"},
    {"/update/MeridvoltaClient", false, "MeridvoltaClient", "application/exe"},
};
struct Manual {
    std::string_view mark;
    std::string_view file;
};
constexpr Manual kManuals[] = {{"/doc/client_manual_rus.pdf", "client_man_rus.pdf"},
                               {"/doc/client_manual_eng.pdf", "client_man_eng.pdf"},
                               {"/doc/client_manual_kaz.pdf", "client_man_kaz.pdf"}};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_allowed_method(http::verb m) {
    return m == http::verb::get || m == http::verb::head || m == http::verb::post ||
           m == http::verb::put || m == http::verb::patch;
}

bool changes_state(http::verb m) {
    return m == http::verb::post || m == http::verb::put || m == http::verb::patch;
}

// A target is refused when it does not start with "/", or when its path, as sent or decoded
// once, holds ".." or a NUL byte: files are looked up by the decoded path.
bool is_illegal_target(std::string_view target) {
    if (target.empty() || target.front() != '/' || contains(target, "..")) return true;
    const std::string decoded = Common::URLDecode(loggable_target(target));
    return contains(decoded, "..") || decoded.find('\0') != std::string::npos;
}

// The network test's download: alphanumeric bytes made once per process by a fast generator
// (xorshift), so that serving it costs one copy and no lock.
const std::string& speed_test_data() {
    static const std::string data = [] {
        static constexpr char kAlphabet[] =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::string d(kSpeedTestSize, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i + 1 < kSpeedTestSize; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            d[i] = kAlphabet[x % (sizeof(kAlphabet) - 1)];
        }
        return d;
    }();
    return data;
}

std::string access_token(const request& req) {
    std::string token = get_bearer_token(req);
    if (token.empty()) token = get_cookie(req, "t");
    return token;
}

string_response json_reply(unsigned status, std::string body, const request& req) {
    return value(std::move(body), status, kJson, req);
}

string_response forbidden_origin(const request& req) {
    return json_reply(403, R"({"result":403,"message":"Forbidden origin"})", req);
}

// Whether an API request is the partner API's: what follows "api/" and the version segment
// begins with "integration/" (as the API router decides).
bool is_partner_request(std::string_view view) {
    std::string_view rest = query_api_cat(view);
    rest = rest.substr(0, rest.find('?'));
    if (starts_with(rest, "/")) rest.remove_prefix(1);
    for (std::string_view version : {"v1.0/", "v1/"}) {
        if (starts_with(rest, version)) {
            rest.remove_prefix(version.size());
            break;
        }
    }
    return starts_with(rest, "integration/");
}

// The access token a request presents, wherever it carries one: the bearer header, the "t"
// cookie, or (stored objects only) the address.
std::string presented_token(const request& req, bool storage) {
    std::string token = access_token(req);
    if (token.empty() && storage) {
        token = get_query_token(std::string_view(req.target().data(), req.target().size()));
    }
    return token;
}

// The address bans in front of the routes that check secrets. A banned address is refused
// before anything is checked; an access token this server never issued counts toward its ban
// when `count` (the request is being answered; one that it issued and that has expired or been
// revoked does not: its holder once had it). Secrets only the core can judge (the set-up secret,
// reset links, partner credentials) are counted where they are checked.
std::optional<string_response> screen_secrets(Processor::IProcessor& core, const request& req,
                                              std::string_view view, bool storage,
                                              const request_info& info, bool count) {
    const bool partner = !storage && is_partner_request(view);
    const auto entry = partner ? Security::InterfaceType::API : Security::InterfaceType::AdminPanel;
    if (core.IsAddressBanned(info.client_ip, entry)) {
        return json_reply(403,
                          partner ? R"({"message":"Address is banned","result":403})"
                                  : R"({"code":403,"message":"Address is banned"})",
                          req);
    }
    if (!count) return std::nullopt;
    const std::string token = presented_token(req, storage);
    if (!token.empty() && !core.IsIssuedAccessToken(token)) {
        core.CountFailedSecret(info.client_ip, entry);
    }
    return std::nullopt;
}

string_response static_reply(Processor::StaticContent&& content, const request& req) {
    if (!content.found) {
        // A missing file is a 404 with the page the core gives, never a 200.
        string_response res = value(std::move(content.body), 404, content.content_type, req);
        res.set(http::field::cache_control, bsv(content.cache_control));
        return res;
    }
    const auto rangeField = req[http::field::range];
    const ByteRange range = parse_byte_range(std::string_view(rangeField.data(), rangeField.size()),
                                             content.body.size());
    if (range.kind == ByteRange::kNone) {
        // The whole file: its bytes move into the reply.
        string_response res =
            value(std::move(content.body), content.content_type, content.cache_control, req);
        res.set(http::field::accept_ranges, "bytes");
        return res;
    }
    const std::string total = std::to_string(content.body.size());
    if (range.kind == ByteRange::kUnsatisfiable) {
        string_response res = value({}, 416, content.content_type, req);
        res.set(http::field::content_range, "bytes */" + total);
        return res;
    }
    string_response res = value(content.body.substr(range.first, range.last - range.first + 1),
                                206, content.content_type, req);
    res.set(http::field::cache_control, bsv(content.cache_control));
    res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" + total);
    res.set(http::field::accept_ranges, "bytes");
    return res;
}

string_response download_reply(std::string file, std::string_view type, const request& req) {
    if (file.empty()) return value("File is not available", 404, kText, req);
    return value(std::move(file), type, kDownloadCache, req);
}

// Reads the cookie-slot members of a refresh or logout body. False when a member has the wrong
// type; the body is then refused rather than half-read.
struct RefreshBody {
    bool is_object = false;
    bool keep_fallback = false;
    std::string cookie_name;
    std::string body;
};
bool read_refresh_body(const request& req, RefreshBody& out) {
    out.body = req.body();
    nlohmann::json doc;
    if (!Common::ParseJson(req.body(), doc) || !doc.is_object()) return true;
    out.is_object = true;
    const auto slot = doc.find("cookie_slot");
    const auto fallback = doc.find("include_refresh_fallback");
    const auto refresh = doc.find("refresh_token");
    if ((slot != doc.end() && !slot->is_string()) ||
        (fallback != doc.end() && !fallback->is_boolean()) ||
        (refresh != doc.end() && !refresh->is_string()))
        return false;
    out.keep_fallback = fallback != doc.end() && fallback->get<bool>();
    out.cookie_name = refresh_cookie_name(slot != doc.end() ? slot->get<std::string>() : "");
    if (!out.cookie_name.empty() &&
        (refresh == doc.end() || refresh->get_ref<const std::string&>().empty())) {
        doc["refresh_token"] = get_cookie(req, out.cookie_name);
    }
    out.body = doc.dump();
    return true;
}

// Moves the refresh token of a successful refresh reply into the slot's cookie, and clears the
// cookie on logout or for an account that no longer exists.
void apply_refresh_cookie(string_response& res, unsigned status, bool refresh, bool logout,
                          const RefreshBody& body, const request& req) {
    nlohmann::json doc;
    if (!Common::ParseJson(res.body(), doc) || !doc.is_object()) return;
    if (refresh && status >= 200 && status <= 299) {
        const auto it = doc.find("refresh_token");
        const std::string token =
            (it != doc.end() && it->is_string()) ? it->get<std::string>() : "";
        if (!token.empty()) {
            const auto age = doc.find("refresh_expires_in");
            const std::int64_t maxAge = (age != doc.end() && age->is_number_integer())
                                            ? age->get<std::int64_t>()
                                            : kDefaultRefreshMaxAge;
            res.set(http::field::set_cookie,
                    refresh_cookie_header(body.cookie_name, token, maxAge));
            if (!body.keep_fallback) {
                doc.erase("refresh_token");
                doc.erase("refresh_expires_in");
            }
            doc["refresh_cookie"] = true;
            if (req.method() != http::verb::head) res.body() = doc.dump();
            res.content_length(doc.dump().size());
        }
    }
    const auto code = doc.find("code");
    if (logout || (code != doc.end() && code->is_string() && *code == "account_not_found")) {
        res.set(http::field::set_cookie, refresh_cookie_header(body.cookie_name, "", 0));
    }
}

string_response api_reply(Processor::IProcessor& core, const request& req, std::string_view view,
                          const request_info& info) {
    const std::string token = access_token(req);
    const std::string_view category = query_api_cat(view);
    const bool refresh = contains(category, "auth_refresh");
    const bool logout = contains(category, "auth_logout");
    if ((refresh || logout) && !is_same_origin_request(req, is_trusted_proxy(info.client_ip)))
        return forbidden_origin(req);

    // Requests that make accounts without an administrator: a burst from one address is
    // turned away before it costs a password hash.
    if (req.method() == http::verb::post &&
        (contains(category, "register_user") || contains(category, "setup_owner")) &&
        !Security::AccountRequests().Admit(info.client_ip)) {
        return json_reply(429, R"({"code":429,"message":"Too many requests"})", req);
    }

    RefreshBody body;
    if (refresh || logout) {
        if (!read_refresh_body(req, body))
            return json_reply(400, R"({"result":400,"message":"Invalid request body"})", req);
    } else {
        body.body = req.body();
    }
    int status = 200;
    std::string reply = core.HandleAPI(token, static_cast<int>(req.method()), version_api_cat(view),
                                       category, body.body, &status, info.client_ip);
    string_response res =
        value(std::move(reply), static_cast<unsigned>(status), "text/json; charset=utf-8", req);
    if ((refresh || logout) && !body.cookie_name.empty() && req.method() != http::verb::head) {
        apply_refresh_cookie(res, static_cast<unsigned>(status), refresh, logout, body, req);
    }
    return res;
}

bool is_static_name(std::string_view view) {
    for (std::string_view name : kStaticNames) {
        if (view == name) return true;
    }
    for (std::string_view prefix : kStaticPrefixes) {
        if (starts_with(view, prefix)) return true;
    }
    return false;
}

bool is_windows_package(std::string_view view) {
    if (view == "/win_portable.zip" || view == "/download/win_portable.zip") return true;
    for (std::string_view mark : kWindowsPackageMarks) {
        if (contains(view, mark)) return true;
    }
    return false;
}

bool is_entry_page(std::string_view view, http::verb method) {
    if (view.empty() || view == "/" || contains(view, "/main") || view == "/login" ||
        contains(view, "/conferences"))
        return true;
    return (method == http::verb::get || method == http::verb::head) && !contains(view, ".");
}

// The routes after the stored-object and API rows.
string_response content_reply(Processor::IProcessor& core, const request& req,
                              std::string_view view) {
    if (view == "/pki" || view == "/pki/") return value(core.GetPkiPage(), kHtml, kNoStore, req);
    if (view == "/pki/rootCA.crt") {
        std::string cert = core.GetPkiRootCA();
        if (cert.empty()) return value("Meridvolta Root CA is not available", 404, kText, req);
        return value(std::move(cert), "application/x-x509-ca-cert", kDownloadCache, req);
    }
    if (is_static_name(view)) return static_reply(core.GetStaticContent(view), req);
    if (is_windows_package(view)) {
        std::string file = core.GetBinFile("win_portable.zip");
        if (file.empty())
            return value("Windows portable package is not available", 404, kText, req);
        return value(std::move(file), "application/zip", kDownloadCache, req);
    }
    for (const Download& d : kDownloads) {
        if (d.contains ? contains(view, d.view) : view == d.view)
            return download_reply(core.GetBinFile(d.file), d.type, req);
    }
    for (const Manual& m : kManuals) {
        if (contains(view, m.mark))
            return download_reply(core.GetDocFile(m.file), "application/pdf", req);
    }
    if (is_entry_page(view, req.method()))
        return static_reply(core.GetStaticContent("/index.html"), req);
    // The target is echoed back; escaped, since the reply is HTML.
    const std::string_view target(req.target().data(), req.target().size());
    return bad_request(req, Common::HTML::Screen(target));
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::size_t size) {
    ByteRange r;
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return r;
    std::string_view spec = header.substr(kUnit.size());
    // One range only; a list is answered with the whole file.
    if (spec.find(',') != std::string_view::npos) return r;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return r;
    const auto number = [](std::string_view text, std::uint64_t& out) {
        if (text.empty() || text.size() > 18) return false;
        out = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::uint64_t a = 0, b = 0;
    const std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b)) return r;
        if (b == 0 || size == 0) {
            r.kind = ByteRange::kUnsatisfiable;
            return r;
        }
        r.first = b >= size ? 0 : size - b;
        r.last = size - 1;
    } else {
        if (!number(left, a)) return r;
        if (!right.empty() && (!number(right, b) || b < a)) return r;
        if (a >= size) {
            r.kind = ByteRange::kUnsatisfiable;
            return r;
        }
        r.first = a;
        r.last = right.empty() || b >= size ? size - 1 : b;
    }
    r.kind = ByteRange::kPart;
    return r;
}

std::string_view loggable_target(std::string_view target) {
    return target.substr(0, target.find('?'));
}

namespace {

// Where the route list sends a request, decided from its head alone: the method, the target's
// path (never its query: "/index.html?x=/api/..." is the page) and nothing of its body.
enum class route : std::uint8_t {
    preflight,
    bad_method,
    bad_target,
    legacy,
    speed_download,
    speed_upload,
    storage,  // handle_storage_request
    api,
    content,
};
struct routed {
    route to = route::content;
    std::string_view view{};// the target without one trailing "/"; "/" alone is empty
    std::string_view path{};// the view without its query
    // The path is a stored object's (the token screen applies unless it is the short form),
    // whether or not a stored-object route takes the method.
    bool storage = false;
};

routed classify(const request& req) {
    routed r;
    if (req.method() == http::verb::options) return {route::preflight};
    if (!is_allowed_method(req.method())) return {route::bad_method};
    const std::string_view target(req.target().data(), req.target().size());
    if (is_illegal_target(target)) return {route::bad_target};
    r.view = target;
    if (r.view.size() > 1 && r.view.back() == '/') r.view.remove_suffix(1);
    if (r.view == "/") r.view = {};
    r.path = r.view.substr(0, r.view.find('?'));
    const std::string_view path = r.path;
    const http::verb m = req.method();
    r.storage = starts_with(path, "/api/storage/") || path == "/api/storage/uploads" ||
                path == "/api/storage/blobs" || starts_with(path, "/storage/");
    if (is_legacy_web_control_path(path)) {
        r.to = route::legacy;
    } else if (contains(path, "/nettest/input")) {
        r.to = route::speed_download;
    } else if (contains(path, "/nettest/output")) {
        r.to = route::speed_upload;
    } else if ((path == "/api/storage/uploads" && m == http::verb::post) ||
               starts_with(path, "/api/storage/uploads/") ||
               (path == "/api/storage/blobs" &&
                (m == http::verb::post || m == http::verb::put)) ||
               starts_with(path, "/api/storage/blobs/") || starts_with(path, "/storage/")) {
        r.to = route::storage;
    } else if (contains(path, "/api")) {
        r.to = route::api;
    }
    return r;
}

// The refusals in front of the stored-object and API routes, in their order: the address bans,
// then the same-origin rule for a state-changing request that only the "t" cookie authenticates
// (a browser sends the cookie along with requests that other sites make it send).
std::optional<string_response> screen(Processor::IProcessor& core, const request& req,
                                      const routed& r, const request_info& info, bool count) {
    const bool api = r.to == route::api;
    const bool shortForm = starts_with(r.view, "/storage/");
    // The short form of a stored object's address takes no token: nothing to screen there.
    if (api || (r.storage && !shortForm)) {
        if (auto refused = screen_secrets(core, req, r.view, r.storage, info, count)) {
            return refused;
        }
    }
    if ((r.storage || api) && changes_state(req.method()) && get_bearer_token(req).empty() &&
        !get_cookie(req, "t").empty() && !shortForm &&
        !is_same_origin_request(req, is_trusted_proxy(info.client_ip)))
        return forbidden_origin(req);
    return std::nullopt;
}

// Whether a stored-object route reads the body of this method: a chunk appended to an upload,
// an object created or replaced. Starting, completing and cancelling an upload, and reads, take
// none.
bool storage_takes_body(const routed& r, http::verb m) {
    if (m != http::verb::post && m != http::verb::put) return false;
    if (r.path == "/api/storage/uploads" || starts_with(r.path, "/api/storage/uploads/"))
        return m == http::verb::put && starts_with(r.path, "/api/storage/uploads/");
    return true;
}

}  // namespace

static_assert(kSmallestBodyLimit == Processor::APIBodyRule::kSmallBody);

body_rule body_wanted(Processor::IProcessor& core, const request& head, const request_info& info) {
    const routed r = classify(head);
    switch (r.to) {
        case route::speed_upload:
            // The upload is the measurement, and anyone may make it.
            return body_rule{.wanted = true, .from_anyone = true};
        case route::storage: {
            if (!storage_takes_body(r, head.method()) || screen(core, head, r, info, false)) {
                return {};
            }
            // The short form writes nothing without a token; the others need a writer's one.
            if (starts_with(r.view, "/storage/")) return {};
            const std::string token = access_token(head);
            return body_rule{.wanted = !token.empty() && core.MayStoreContent(token)};
        }
        case route::api: {
            if (screen(core, head, r, info, false)) return {};
            const std::string_view category = query_api_cat(r.view);
            const Processor::APIBodyRule api =
                core.APITakesBody(access_token(head), static_cast<int>(head.method()),
                                  version_api_cat(r.view), category);
            return body_rule{
                .wanted = api.taken, .from_anyone = api.beforeToken, .limit = api.most};
        }
        default:
            return {};
    }
}

void handle_request(Processor::IProcessor& core, request&& req, reply_sink& send,
                    const request_info& info) {
    const routed r = classify(req);
    switch (r.to) {
        case route::preflight:
            return send(make_cors_preflight(req));
        case route::bad_method:
            return send(bad_request(req, "Unknown HTTP-method"));
        case route::bad_target:
            return send(bad_request(req, "Illegal request-target"));
        case route::legacy:
            return send(value("Legacy HTML control endpoint removed", 410, kText, req));
        case route::speed_download:
            return send(value(speed_test_data(), "application/text", "max-age=86400", req));
        case route::speed_upload:
            return send(value("ok", "application/text", "max-age=86400", req));
        default:
            break;
    }
    if (auto refused = screen(core, req, r, info, true)) return send(std::move(*refused));
    if (r.to == route::storage) return handle_storage_request(core, req, r.view, r.path, send);
    if (r.to == route::api) return send(api_reply(core, req, r.view, info));
    // Files and pages are named by the path alone: a query (a cache-buster such as "?v=2") is
    // ignored, as web servers do.
    send(content_reply(core, req, r.path));
}

}  // namespace Http
