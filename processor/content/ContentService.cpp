// Stored content: reading with the access rule and byte ranges, and the statistics. The whole
// writes are in ContentWrites.cpp, the chunked uploads in ContentUploads.cpp, the maintenance
// half in ContentMaintenance.cpp.
#include "processor/content/ContentService.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/content/ContentCommon.h"
#include "processor/core/DatabasePaths.h"
#include "processor/registry/UserGrant.h"
#include "storage/Store.h"

namespace Processor {
namespace {

using namespace ContentCommon;

constexpr std::size_t kMaxObjectIdLength = 128;

// Leading decimal digits; none read as 0. Saturates rather than wraps.
uint64_t LeadingNumber(std::string_view text) {
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// One byte range "bytes=a-b" or "bytes=a-"; a suffix range, a text without "-" or another unit
// asks for the whole object. Each bound is read from its leading digits (none reads as 0, so
// "bytes= 2-5" is the range 0-5), and only the first of several ranges is taken. An inverted
// range is ignored, as a client that sent it cannot use a partial reply.
struct RequestedRange {
    bool partial = false;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: to the end
};
RequestedRange ParseRange(std::string_view text) {
    RequestedRange r;
    constexpr std::string_view kBytes = "bytes=";
    if (!text.starts_with(kBytes)) return r;
    text.remove_prefix(kBytes.size());
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0) return r;
    r.offset = LeadingNumber(text.substr(0, dash));
    const std::string_view rest = text.substr(dash + 1);
    if (!rest.empty()) {
        const uint64_t end = LeadingNumber(rest);
        if (end < r.offset) return RequestedRange{};
        r.length = end == UINT64_MAX ? 0 : end - r.offset + 1;
    }
    r.partial = true;
    return r;
}

// The reply of a readable object whose file is open: the requested range of that file, with its
// size and ETag, and the content type of the row (`rowType`) or else of the store.
StoredContent OpenedReply(Storage::Opened& opened, const RequestedRange& requested,
                          std::string rowType, std::string fileName) {
    StoredContent result;
    const uint64_t size = opened.meta.size;
    result.total_size = size;
    if (requested.partial && requested.offset >= size && size != 0) {
        result.status = 416;
        result.error = "Range offset is outside object";
        result.content_range = "bytes */" + std::to_string(size);
        return result;
    }
    // An empty object has no byte to point a range at: it is sent whole.
    const bool partial = requested.partial && size != 0;
    const uint64_t offset = partial ? requested.offset : 0;
    const uint64_t rest = size - offset;
    const uint64_t length =
        (!partial || requested.length == 0 || requested.length > rest) ? rest : requested.length;
    result.ok = true;
    result.status = partial ? 206 : 200;
    result.content_type = !rowType.empty()                    ? std::move(rowType)
                          : !opened.meta.content_type.empty() ? opened.meta.content_type
                                                              : std::string(kOctetStream);
    result.etag = opened.meta.etag;
    result.file_path = std::move(opened.path);
    result.file = std::make_shared<const Common::FileHandle>(std::move(opened.file));
    result.offset = offset;
    result.length = length;
    result.file_name = std::move(fileName);
    if (partial) {
        result.content_range = "bytes " + std::to_string(offset) + "-" +
                               std::to_string(offset + length - 1) + "/" + std::to_string(size);
    }
    return result;
}

int64_t LeadingSigned(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const uint64_t v = LeadingNumber(text);
    const int64_t s = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    return negative ? -s : s;
}

}  // namespace

ContentService::ContentService(Storage::Store* store, std::string storageDbPath,
                               std::string historyDbPath, Hooks hooks,
                               std::shared_ptr<spdlog::logger> system,
                               std::shared_ptr<spdlog::logger> error)
    : store_(store),
      storageDbPath_(std::move(storageDbPath)),
      historyDbPath_(std::move(historyDbPath)),
      hooks_(std::move(hooks)),
      system_(std::move(system)),
      error_(std::move(error)) {}

ContentService::~ContentService() = default;

bool ContentService::IsValidObjectId(std::string_view id) {
    if (id.empty() || id.size() > kMaxObjectIdLength) return false;
    if (id.find("..") != std::string_view::npos || id.ends_with(".meta")) return false;
    if (id.front() == '.') return false;
    for (char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

std::string ContentService::ChosenObjectKey(std::string_view id) {
    return "objects/" + std::string(id);
}

// Every storage.db connection of the request paths is the thread's cached one: opening a file
// afresh, and the checkpoint with its syncs when the last connection closes, would cost more
// than the work of a chunk.

bool ContentService::Identify(std::string_view token, int64_t& user, uint32_t& grants) const {
    user = 0;
    grants = 0;
    if (token.empty() || !hooks_.identity) return false;
    int64_t id = 0;
    uint32_t g = 0;
    if (!hooks_.identity(token, id, g) || id < 1) return false;
    user = id;
    grants = g;
    return true;
}

ContentLimits ContentService::Limits() const {
    return hooks_.limits ? hooks_.limits() : ContentLimits{};
}

bool ContentService::MayWrite(std::string_view token) const {
    int64_t user = 0;
    return WriterRefusal(token, user).empty();
}

std::string_view ContentService::WriterRefusal(std::string_view token, int64_t& user) const {
    uint32_t grants = 0;
    if (!Identify(token, user, grants)) return kUnauthorized;
    if (!store_ || !store_->IsOpen() || storageDbPath_.empty()) return kNotInitialized;
    return {};
}

bool ContentService::CanRead(int64_t user, uint32_t grants, int64_t owner, std::string_view scope,
                             int64_t visibility, std::string_view blobId) const {
    if (visibility != 0) return true;
    if (user == 0) return false;
    if (user == owner) return true;
    constexpr std::string_view kRecording = "recording:";
    constexpr std::string_view kConference = "conference:";
    constexpr std::string_view kDirect = "direct:";
    // A conference's recordings are open to its members as well as to the recording grants.
    if (scope.size() > kRecording.size() && scope.starts_with(kRecording)) {
        const std::string_view tag = scope.substr(kRecording.size());
        if ((grants & kGrantRecordingsReaders) != 0 ||
            (hooks_.is_member && hooks_.is_member(tag, user)) ||
            (hooks_.reads_recordings && hooks_.reads_recordings(tag, user))) {
            return true;
        }
    }
    if (scope.size() > kConference.size() && scope.starts_with(kConference) && hooks_.is_member &&
        hooks_.is_member(scope.substr(kConference.size()), user)) {
        return true;
    }
    if (scope.size() > kDirect.size() && scope.starts_with(kDirect)) {
        const std::string_view rest = scope.substr(kDirect.size());
        if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
            if (LeadingSigned(rest.substr(0, colon)) == user ||
                LeadingSigned(rest.substr(colon + 1)) == user) {
                return true;
            }
        }
    }
    if (blobId.empty() || storageDbPath_.empty()) return false;
    std::vector<std::string> extra;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        db::query q(conn);
        q.prepare("select scope from blob_acl where blob_id = ?");
        db::bind(q, blobId);
        while (q.step()) extra.push_back(q.get_string(0));
    }
    for (const std::string& s : extra) {
        if (CanRead(user, grants, owner, s, 0, {})) return true;
    }
    return false;
}

StoredContent ContentService::GetStoredContent(std::string_view token, std::string_view id,
                                               std::string_view range) const {
    StoredContent result;
    if (!store_ || !store_->IsOpen()) {
        result.status = 503;
        result.error = std::string(kNotInitialized);
        return result;
    }
    const RequestedRange requested = ParseRange(range);
    // The file is opened first and described from the open file, so that the size, the range
    // and the ETag of the reply are those of the bytes sent, whatever replaces them meanwhile.
    // The row is read and its file opened under the object's read guard: a rewrite that
    // switched the row removes the file it replaced only once no reader is between the two.
    ReadableBlob blob;
    Storage::Opened opened;
    std::string message;
    bool found = false, open = false, failed = false;
    {
        const std::shared_lock guard(ReadGuard(id));
        found = ReadBlob(id, blob, failed);
        if (found) open = store_->OpenObject(blob.key, blob.type.empty(), opened, &message);
    }
    if (failed) {
        result.status = 500;
        result.error = std::string(kDatabaseFailure);
        return result;
    }
    if (!found) {
        result.error = "Not found";
        return result;
    }
    int64_t user = 0;
    uint32_t grants = 0;
    Identify(token, user, grants);
    if (!CanRead(user, grants, blob.owner, blob.scope, blob.visibility, id)) {
        result.status = token.empty() ? 401 : 403;
        result.error = std::string(token.empty() ? kUnauthorized : kForbidden);
        return result;
    }
    // A missing file is 404; a store whose folder is missing (not mounted) is unavailable; any
    // other failure of the store is ours, not the client's.
    if (!open) {
        result.status = message == Storage::kUnavailable                 ? 503
                        : message.find("not found") != std::string::npos ? 404
                                                                         : 500;
        result.error = std::move(message);
        return result;
    }
    return OpenedReply(opened, requested, std::move(blob.type), std::move(blob.file_name));
}

std::shared_mutex& ContentService::ReadGuard(std::string_view id) const {
    return readGuards_[std::hash<std::string_view>{}(id) % readGuards_.size()];
}

bool ContentService::ReadBlob(std::string_view id, ReadableBlob& blob, bool& failed) const {
    failed = false;
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    db::query q(conn);
    q.prepare(
        "select owner_id, scope, object_key, content_type, visibility, filename from blobs "
        "where id = ? and state = 1");
    db::bind(q, id);
    if (!q.step()) {
        if (const db::result r = q.finish(); !r) {
            failed = true;
            error_->error("Storage read failed (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                          r.message());
        }
        return false;
    }
    blob.owner = q.get_int64(0);
    blob.scope = q.get_string(1);
    blob.key = q.get_string(2);
    blob.type = q.get_string(3);
    blob.visibility = q.get_int64(4);
    blob.file_name = q.get_string(5);
    return true;
}

std::string ContentService::StatsOf(const ContentService* service, Storage::Store* store,
                                    const std::string& storageDbPath,
                                    const std::string& historyDbPath,
                                    std::shared_ptr<spdlog::logger> system,
                                    std::shared_ptr<spdlog::logger> error) {
    namespace S = Common::Settings;
    const std::string type = Common::Read(S::kStorageType);
    const std::string root = Common::ReadOr(S::kStorageRoot, GetInstallPath() + "storage");
    if (service != nullptr) return service->Stats(type, root);
    return ContentService(store, storageDbPath, historyDbPath, {}, std::move(system),
                          std::move(error))
        .Stats(type, root);
}

std::string ContentService::Stats(std::string_view configuredType,
                                  std::string_view configuredRoot) const {
    const ContentLimits limits = Limits();
    nlohmann::json out = {
        {"configured", !storageDbPath_.empty() && store_ != nullptr && store_->IsOpen()},
        {"type", configuredType},
        {"root", configuredRoot},
        {"db_path", storageDbPath_},
        {"max_object_size", limits.max_object_size},
        {"max_chunk_size", limits.max_chunk_size},
        {"pending_upload_ttl_sec", limits.pending_upload_ttl_sec},
        {"orphan_upload_ttl_sec", limits.orphan_upload_ttl_sec},
        {"fs_capacity", 0},
        {"fs_free", 0},
        {"fs_available", 0}};
    constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCounters{{
        {"objects_total", "select count(id) from blobs"},
        {"objects_ready", "select count(id) from blobs where state = 1"},
        {"objects_pending", "select count(id) from blobs where state = 0"},
        {"upload_scope_objects",
         "select count(id) from blobs where state = 1 and scope = 'upload'"},
        {"bytes_total", "select coalesce(sum(size), 0) from blobs where state = 1"},
        {"uploads_total", "select count(id) from blob_uploads"},
        {"uploads_pending", "select count(id) from blob_uploads where state = 0"},
        {"uploads_completed", "select count(id) from blob_uploads where state = 1"},
    }};
    for (const auto& [name, sql] : kCounters) out[std::string(name)] = 0;
    if (!storageDbPath_.empty()) {
        db::connection conn(db::dbms::sqlite, storageDbPath_);
        if (!conn.is_ok()) {
            out["db_error"] = conn.status().message();
        } else {
            for (const auto& [name, sql] : kCounters) {
                const auto v = db::scalar<int64_t>(conn, sql);
                if (v && v.has_value()) out[std::string(name)] = *v;
            }
        }
    }
    std::error_code ec;
    const auto space = std::filesystem::space(std::string(configuredRoot), ec);
    if (ec) {
        out["fs_error"] = ec.message();
    } else {
        out["fs_capacity"] = space.capacity;
        out["fs_free"] = space.free;
        out["fs_available"] = space.available;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Processor
