// The stored-object routes of the router: chunked uploads, creating an object, and reading or
// replacing one by its id. The store and its access rules are the core's.
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Http/Router.h"
#include "common/Crypto.h"
#include "common/JSONSymbolsScreener.h"
#include "common/JsonParse.h"
#include "common/URLDecode.h"
#include "processor/IProcessor.h"
#include "processor/StorageUpload.h"

namespace Http {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
// The trailing slash keeps this prefix from matching the bare "/api/storage/uploads", which starts
// a new upload and is compared as a whole path.
constexpr std::string_view kUploads = "/api/storage/uploads/";
constexpr std::string_view kBlobs = "/api/storage/blobs/";
constexpr std::string_view kShortStorage = "/storage/";
constexpr std::string_view kComplete = "/complete";
constexpr std::string_view kCancel = "/cancel";

// The view points into the request's own header storage, so it must not outlive req. An absent
// field gives an empty view.
std::string_view field(const request& req, std::string_view name) {
    const auto v = req[boost::beast::string_view(name.data(), name.size())];
    return {v.data(), v.size()};
}
std::string_view field(const request& req, http::field name) {
    const auto v = req[name];
    return {v.data(), v.size()};
}

// Copies the field because strtoull needs a terminated string. Parsing stops at the first
// non-digit: "12abc" gives 12, and a missing or non-numeric field gives 0, the same as an explicit
// 0.
unsigned long header_number(const request& req, std::string_view name) {
    const std::string text(field(req, name));
    return std::strtoull(text.c_str(), nullptr, 10);
}

// A token in an address ends up in histories, bookmarks and proxies' logs: only a signed
// token issued for at most this long is taken from there.
constexpr int64_t kQueryTokenMaxLifetimeSec = 900;

// Whether a token's own claims give it a short life that has not ended. The signature is the
// core's to check; this only narrows which tokens an address may carry.
bool is_short_lived(std::string_view token) {
    // The claims are the part between the first two dots. For "aa.bbb.cc" first is 2 and second is
    // 6, so 6 - 2 - 1 = 3 characters are decoded.
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    const auto decoded = Common::Base64UrlDecode(token.substr(first + 1, second - first - 1));
    nlohmann::json claims;
    if (!decoded || !Common::ParseJson(*decoded, claims) || !claims.is_object()) return false;
    const auto iat = claims.find("iat");
    const auto exp = claims.find("exp");
    // Both claims must be present as JSON integers; a string or a fraction makes the token count
    // as not short-lived.
    if (iat == claims.end() || exp == claims.end() || !iat->is_number_integer() ||
        !exp->is_number_integer()) {
        return false;
    }
    const int64_t issued = iat->get<int64_t>();
    const int64_t expires = exp->get<int64_t>();
    // With iat 1000, an exp of 1900 passes and 1901 does not. Without the expires >= issued test,
    // a negative lifetime would pass the upper bound.
    return expires > static_cast<int64_t>(std::time(nullptr)) && expires >= issued &&
           expires - issued <= kQueryTokenMaxLifetimeSec;
}

// The Authorization bearer wins, then the cookie "t"; the address is read only when both are empty
// and the route allows it. An empty result means that no token was found.
std::string token_of(const request& req, bool allowQuery) {
    std::string token = get_bearer_token(req);
    if (token.empty()) token = get_cookie(req, "t");
    if (token.empty() && allowQuery) {
        token = get_query_token(std::string_view(req.target().data(), req.target().size()));
        // The placeholder is not empty, so a request with an unacceptable address token stays
        // distinct from one that brought none.
        if (!token.empty() && !is_short_lived(token)) token = "-";  // read as a refused token
    }
    return token;
}

string_response unauthorized(const request& req) {
    return value(R"({"ok":false,"error":"Unauthorized"})", 401, kJson, req);
}

// Whether a failure text is the server's own (no store, or its store or database failed):
// the request was fine, the server could not carry it out.
std::optional<unsigned> server_failure_status(std::string_view error) {
    if (error == Processor::kStorageNotInitialized || error == Processor::kStorageUnavailable) {
        return 503;
    }
    if (error == Processor::kStorageDatabaseError || error == Processor::kStorageWriteError) {
        return 500;
    }
    return std::nullopt;
}

// Maps the core's error texts to statuses by exact comparison, so a changed text falls through to
// 400. withChunkErrors is false only for starting an upload, where "Forbidden" also ends as 400.
unsigned upload_status(const Processor::StorageUpload& r, bool withChunkErrors) {
    if (r.ok) return 200;
    if (const auto status = server_failure_status(r.error)) return *status;
    if (r.error == "Unauthorized") return 401;
    if (withChunkErrors && r.error == "Forbidden") return 403;
    // The user's own unfinished uploads hold the places: finishing or cancelling one frees one.
    if (r.error == "Too many pending uploads" || r.error == "Pending upload size limit exceeded")
        return 429;
    return 400;
}

string_response object_reply(bool ok, std::string_view id, const std::string& error,
                             const request& req) {
    // The id goes into the body unescaped, so an id taken from the address is screened before it
    // gets here.
    if (ok) {
        std::string body = "{\"ok\":true,\"id\":\"" + std::string(id) +
                           "\",\"url\":\"/api/storage/blobs/" + std::string(id) + "\"}";
        return value(std::move(body), kJson, "max-age=0", req);
    }
    // A failure of the server itself takes precedence; otherwise the two access errors have their
    // own status and the rest is 400.
    const unsigned status = server_failure_status(error).value_or(error == "Unauthorized" ? 401
                                                                  : error == "Forbidden"  ? 403
                                                                                          : 400);
    return value("{\"ok\":false,\"error\":\"" + Common::JSON::Screen(error) + "\"}", status, kJson,
                 req);
}

void upload_route(Processor::IProcessor& core, const request& req, std::string_view view,
                  reply_sink& send) {
    const std::string token = token_of(req, false);
    if (token.empty()) return send(unauthorized(req));
    // The caller has already matched the prefix. "/api/storage/uploads/ab12/complete?x=1" becomes
    // "ab12/complete" here, and "ab12" once the suffix is removed.
    std::string_view id = view.substr(kUploads.size());
    id = id.substr(0, id.find('?'));
    // The size test demands a non-empty id before the suffix: a POST to
    // "/api/storage/uploads//cancel" leaves just "/cancel" and ends as an unknown operation.
    if (id.size() > kCancel.size() && id.ends_with(kCancel) && req.method() == http::verb::post) {
        id.remove_suffix(kCancel.size());
        const auto r = core.CancelStoredContentUpload(token, id);
        return send(value(storage_upload_json(r), upload_status(r, true), kJson, req));
    }
    if (id.size() > kComplete.size() && id.ends_with(kComplete) &&
        req.method() == http::verb::post) {
        id.remove_suffix(kComplete.size());
        const auto r = core.CompleteStoredContentUpload(token, id);
        return send(value(storage_upload_json(r), upload_status(r, true), kJson, req));
    }
    if (req.method() == http::verb::put) {
        const auto r = core.AppendStoredContentUpload(
            token, id, header_number(req, "X-Upload-Offset"), req.body());
        unsigned status = upload_status(r, true);
        // Replaces the general 400, so a client can tell a chunk at the wrong offset from other
        // bad input.
        if (!r.ok && r.error == "Unexpected chunk offset") status = 409;
        return send(value(storage_upload_json(r), status, kJson, req));
    }
    send(bad_request(req, "Unknown upload operation"));
}

}  // namespace

// The order of tests matters: exact paths and the uploads prefix go first, because whatever
// remains is cut as an object address. view may still carry the query.
void handle_storage_request(Processor::IProcessor& core, const request& req, std::string_view view,
                            std::string_view path, reply_sink& send) {
    const http::verb method = req.method();
    if (path == "/api/storage/uploads" && method == http::verb::post) {
        const std::string token = token_of(req, false);
        if (token.empty()) return send(unauthorized(req));
        const auto r = core.StartStoredContentUpload(
            token, field(req, http::field::content_type),
            Common::URLDecode(field(req, "X-Upload-Filename")), header_number(req, "X-Upload-Size"),
            field(req, "X-Upload-Scope"));
        return send(value(storage_upload_json(r), upload_status(r, false), kJson, req));
    }
    if (view.starts_with(kUploads)) return upload_route(core, req, view, send);
    if (path == "/api/storage/blobs") {
        const std::string token = token_of(req, false);
        if (token.empty()) return send(unauthorized(req));
        std::string id, error;
        const bool ok = core.CreateStoredContent(token, req.body(),
                                                 field(req, http::field::content_type), id, error);
        return send(object_reply(ok, id, error, req));
    }

    const bool shortForm = !view.starts_with(kBlobs);
    // "/api/storage/blobs/ab12?x=1" and "/storage/ab12" both give "ab12". substr throws when view
    // is shorter than the prefix being removed.
    std::string_view id = view.substr(shortForm ? kShortStorage.size() : kBlobs.size());
    id = id.substr(0, id.find('?'));
    if (method == http::verb::get || method == http::verb::head || method == http::verb::patch) {
        // A missing token is no 401 here: the empty string goes to the core, which decides. The
        // short form sends an empty token even when the request carries one.
        const std::string token = shortForm ? std::string() : token_of(req, true);
        const auto content = core.GetStoredContent(token, id, field(req, http::field::range));
        // Failures also go through stored_value, as does content that has no file.
        if (content.ok && content.file) return send(stored_file_value(content, req));
        return send(stored_value(content, req));
    }
    // Every method not handled as a read above stores the body. A token in the address is not
    // accepted for this.
    const std::string token = shortForm ? std::string() : token_of(req, false);
    if (!shortForm && token.empty()) return send(unauthorized(req));
    std::string error;
    const bool ok =
        core.StoreContent(token, id, req.body(), field(req, http::field::content_type), error);
    send(object_reply(ok, Common::JSON::Screen(id), error, req));
}

}  // namespace Http
