// Stored content: reading with the access rule and byte ranges, whole writes, and the
// statistics. The chunked uploads are in ContentUploads.cpp, the maintenance half in
// ContentMaintenance.cpp.
#include "processor/content/ContentService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/Settings.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/content/ContentCommon.h"
#include "processor/core/DatabasePaths.h"
#include "processor/registry/UserGrant.h"
#include "storage/Store.h"

namespace Processor {
namespace {

using namespace ContentCommon;

constexpr std::string_view kTooManyStored = "Too many stored objects";
constexpr std::string_view kStoredBytes = "Stored size limit exceeded";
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
    int64_t owner = 0, visibility = 0;
    std::string scope, key, rowType, fileName;
    bool found = false;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        db::query q(conn);
        q.prepare(
            "select owner_id, scope, object_key, content_type, visibility, filename from blobs "
            "where id = ? and state = 1");
        db::bind(q, id);
        if (q.step()) {
            found = true;
            owner = q.get_int64(0);
            scope = q.get_string(1);
            key = q.get_string(2);
            rowType = q.get_string(3);
            visibility = q.get_int64(4);
            fileName = q.get_string(5);
        }
    }
    if (!found) {
        result.error = "Not found";
        return result;
    }
    int64_t user = 0;
    uint32_t grants = 0;
    Identify(token, user, grants);
    if (!CanRead(user, grants, owner, scope, visibility, id)) {
        result.status = token.empty() ? 401 : 403;
        result.error = std::string(token.empty() ? kUnauthorized : kForbidden);
        return result;
    }
    // A missing file is 404; any other failure of the store is ours, not the client's.
    auto storeFailure = [&result](std::string message) {
        result.status = message.find("not found") != std::string::npos ? 404 : 500;
        result.error = std::move(message);
        return result;
    };
    Storage::Meta meta;
    std::string message;
    if (!store_->Head(key, meta, &message)) return storeFailure(std::move(message));
    const uint64_t size = meta.size;
    result.total_size = size;
    if (requested.partial && requested.offset >= size && size != 0) {
        result.status = 416;
        result.error = "Range offset is outside object";
        result.content_range = "bytes */" + std::to_string(size);
        return result;
    }
    std::string path;
    if (!store_->FilePath(key, path, &message)) return storeFailure(std::move(message));
    // An empty object has no byte to point a range at: it is sent whole.
    const bool partial = requested.partial && size != 0;
    const uint64_t offset = partial ? requested.offset : 0;
    const uint64_t rest = size - offset;
    const uint64_t length =
        (!partial || requested.length == 0 || requested.length > rest) ? rest : requested.length;
    result.ok = true;
    result.status = partial ? 206 : 200;
    result.content_type = !rowType.empty()             ? rowType
                          : !meta.content_type.empty() ? meta.content_type
                                                       : std::string(kOctetStream);
    result.etag = meta.etag;
    result.file_path = std::move(path);
    result.offset = offset;
    result.length = length;
    result.file_name = std::move(fileName);
    if (partial) {
        result.content_range = "bytes " + std::to_string(offset) + "-" +
                               std::to_string(offset + length - 1) + "/" + std::to_string(size);
    }
    return result;
}

db::result ContentService::StoredObjectRefusal(db::connection& conn, int64_t user,
                                               std::string_view id, uint64_t size,
                                               const ContentLimits& limits,
                                               std::string_view& refusal) const {
    refusal = {};
    const uint64_t maxCount = limits.max_stored_objects_per_user;
    const uint64_t maxBytes = limits.max_stored_bytes_per_user;
    if (maxCount == 0 && maxBytes == 0) return {};
    uint64_t count = 0, bytes = 0, before = 0;
    bool stored = false;
    {
        db::query q(conn);
        q.prepare(
            "select count(*), coalesce(sum(size), 0) from blobs where owner_id = ? and state = 1 "
            "and id <> ?");
        db::bind(q, user, id);
        if (q.step()) {
            count = static_cast<uint64_t>(std::max<int64_t>(q.get_int64(0), 0));
            bytes = static_cast<uint64_t>(std::max<int64_t>(q.get_int64(1), 0));
        }
        if (db::result r = q.finish(); !r) return r;
    }
    {
        db::query q(conn);
        q.prepare("select size from blobs where id = ? and owner_id = ? and state = 1");
        db::bind(q, id, user);
        if (q.step()) {
            stored = true;
            before = static_cast<uint64_t>(std::max<int64_t>(q.get_int64(0), 0));
        }
        if (db::result r = q.finish(); !r) return r;
    }
    // What the user owns already is kept: only a new object, or one that grows, is weighed.
    if (!stored && maxCount != 0 && count >= maxCount) {
        refusal = kTooManyStored;
    } else if (maxBytes != 0 && size > before && (bytes >= maxBytes || size > maxBytes - bytes)) {
        refusal = kStoredBytes;
    } else {
        return {};
    }
    Common::LogFromSource(Common::SourceLogThrottle::Shared(), static_cast<uint64_t>(user), *error_,
                          spdlog::level::warn,
                          "Storage write refused: {0} (owner_id: {1}, stored: {2}, stored_bytes: "
                          "{3}, size: {4}, max_stored: {5}, max_stored_bytes: {6})",
                          refusal, user, count, bytes, size, maxCount, maxBytes);
    return {};
}

bool ContentService::StoreObject(int64_t owner, const std::string& id, const std::string& key,
                                 bool existing, std::string_view body, std::string_view contentType,
                                 std::string& error) {
    const ContentLimits limits = Limits();
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    std::string_view refusal;
    // Weighed before any byte is written, so that a user past the bounds costs no disk write,
    // and again in the write's transaction, which alone decides.
    if (const db::result r = StoredObjectRefusal(conn, owner, id, body.size(), limits, refusal);
        !r || !refusal.empty()) {
        error = std::string(r ? refusal : kDatabaseFailure);
        return false;
    }
    Storage::Meta put;
    put.content_type = contentType.empty() ? std::string(kOctetStream) : std::string(contentType);
    // The new bytes are written beside the object and take its place only once the row that
    // describes them has committed: a write that fails or is killed leaves the old object
    // whole, and a reader gets the old or the new bytes, never a mix.
    Storage::Staged staged;
    if (!store_->Stage(key, body.data(), body.size(), put, staged, &error)) return false;
    const Storage::Meta& meta = staged.meta;
    const int64_t now = Now();
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = StoredObjectRefusal(conn, owner, id, meta.size, limits, refusal);
    if (r && !refusal.empty()) {
        store_->Discard(staged);  // the transaction rolls back at its end
        error = std::string(refusal);
        return false;
    }
    if (r) {
        r = existing
                ? db::exec(conn,
                           "update blobs set owner_id = ?, scope = ?, object_key = ?, backend = ?, "
                           "content_type = ?, filename = ?, size = ?, etag = ?, visibility = ?, "
                           "state = ?, updated_at = ? where id = ?",
                           owner, "manual", key, "fs", meta.content_type, id,
                           static_cast<int64_t>(meta.size), meta.etag, 0, 1, now, id)
                : db::exec(conn,
                           "insert into blobs (id, owner_id, scope, object_key, backend, "
                           "content_type, filename, size, etag, visibility, state, created_at, "
                           "updated_at) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           id, owner, "manual", key, "fs", meta.content_type, id,
                           static_cast<int64_t>(meta.size), meta.etag, 0, 1, now, now);
    }
    if (r) r = tx.commit();
    if (!r) {
        store_->Discard(staged);
        error_->error("Storage write failed (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                      r.message());
        error = std::string(kDatabaseFailure);
        return false;
    }
    if (!store_->Publish(staged, &error)) {
        // The row describes bytes that never took the object's place; the old object, if any,
        // is still served whole. A new row would name no file: it goes.
        error_->error("Storage write not published (blob_id: {0}, object_key: {1}): {2}", id,
                      key, error);
        if (!existing) {
            if (const db::result d = db::exec(conn, "delete from blobs where id = ?", id); !d) {
                error_->error("Storage write left a row without object (blob_id: {0}): {1}", id,
                              d.message());
            }
        }
        return false;
    }
    return true;
}

bool ContentService::Create(std::string_view token, std::string_view body,
                            std::string_view contentType, std::string& id, std::string& error) {
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        error = std::string(refusal);
        return false;
    }
    if (body.size() > Limits().max_object_size) {
        error = std::string(kSizeLimit);
        return false;
    }
    const std::string newId = NewUuid();
    if (!StoreObject(user, newId, BlobKey(newId), false, body, contentType, error)) return false;
    id = newId;
    return true;
}

bool ContentService::Store(std::string_view token, std::string_view id, std::string_view body,
                           std::string_view contentType, std::string& error) {
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        error = std::string(refusal);
        return false;
    }
    if (!IsValidObjectId(id)) {
        error = "Invalid object id";
        return false;
    }
    if (body.size() > Limits().max_object_size) {
        error = std::string(kSizeLimit);
        return false;
    }
    // An existing blob keeps its key and may be replaced by its owner alone; a new id gets
    // a key under the prefix of chosen ids, apart from the keys the server makes.
    bool existing = false;
    int64_t owner = 0;
    std::string key;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        db::query q(conn);
        q.prepare("select owner_id, object_key from blobs where id = ?");
        db::bind(q, id);
        if (q.step()) {
            existing = true;
            owner = q.get_int64(0);
            key = q.get_string(1);
        }
        if (const db::result r = q.finish(); !r) {
            error = std::string(kDatabaseFailure);
            return false;
        }
    }
    bool claimed = false;
    if (!existing) {
        // A new id is claimed by a row (not yet readable) before any byte is written: of two
        // users storing the same new id at once one claims it, the other is refused, and no
        // clean-up of one writer ever removes the other's file.
        key = ChosenObjectKey(id);
        const int64_t now = Now();
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        db::result r = db::exec(
            conn,
            "insert into blobs (id, owner_id, scope, object_key, backend, filename, size, "
            "visibility, state, created_at, updated_at) values (?, ?, 'manual', ?, 'fs', ?, 0, 0, "
            "0, ?, ?) on conflict do nothing",
            std::string(id), user, key, std::string(id), now, now);
        std::optional<int64_t> changed;
        if (r) {
            const auto c = db::scalar<int64_t>(conn, "select changes()");
            r = c.status();
            if (c.has_value()) changed = *c;
        }
        std::optional<int64_t> holder;
        if (r && changed.value_or(0) != 1) {
            const auto o = db::scalar<int64_t>(conn, "select owner_id from blobs where id = ?",
                                               std::string(id));
            r = o.status();
            if (o.has_value()) holder = *o;
        }
        if (!r) {
            error_->error("Storage write failed (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                          r.message());
            error = std::string(kDatabaseFailure);
            return false;
        }
        claimed = changed.value_or(0) == 1;
        if (!claimed) {
            // Claimed by another writer since the read above (or the key is taken).
            if (!holder || *holder != user) {
                error = std::string(kForbidden);
                return false;
            }
            return Store(token, id, body, contentType, error);  // now an object of his
        }
        existing = true;  // the claim row is completed by the write below
        owner = user;
    }
    if (existing && owner != user) {
        error = std::string(kForbidden);
        return false;
    }
    if (StoreObject(user, std::string(id), key, existing, body, contentType, error)) return true;
    if (claimed) {
        // Nothing readable was made: the claim and any bytes written under it go.
        store_->Remove(key, nullptr);
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        if (const db::result r =
                db::exec(conn, "delete from blobs where id = ? and state = 0", std::string(id));
            !r) {
            error_->error("Storage claim not released (blob_id: {0}, db: {1}): {2}", id,
                          storageDbPath_, r.message());
        }
    }
    return false;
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
