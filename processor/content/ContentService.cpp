// Stored content: reading with the access rule and byte ranges, whole writes and chunked
// uploads. The maintenance half is in ContentMaintenance.cpp.
#include "processor/content/ContentService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <optional>

#include "common/LogText.h"
#include "common/Random.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "storage/Store.h"

namespace Processor {
namespace {

constexpr std::string_view kNotInitialized = "Storage is not initialized";
constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kSizeLimit = "Object size limit exceeded";
constexpr std::string_view kDatabaseFailure = "Storage database error";
constexpr std::string_view kTooManyPending = "Too many pending uploads";
constexpr std::string_view kPendingBytes = "Pending upload size limit exceeded";
constexpr std::string_view kNotActive = "Upload session is not active";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kMaxObjectIdLength = 128;
constexpr uint32_t kRecordingGrants = 0xb00000;
// Expired uploads removed by one turn of the periodic clean-up; the next turn takes the rest.
constexpr int64_t kExpiredBatch = 256;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Refused uploads are logged a few times per user and window.
Common::SourceLogThrottle& PendingLog() {
    return Common::SourceLogThrottle::Shared();
}

std::string NewUuid() {
    std::string hex = Common::RandomHex(16);
    hex[12] = '4';  // version 4
    static constexpr char kVariant[] = "89ab";
    hex[16] = kVariant[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string BlobKey(const std::string& id) { return "blobs/" + id.substr(0, 2) + "/" + id; }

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

// Whether the last statement changed exactly one row.
db::result ChangedOne(db::connection& conn, bool& one) {
    const auto changed = db::scalar<int64_t>(conn, "select changes()");
    one = changed.has_value() && *changed == 1;
    return changed.status();
}

StorageUpload WithLimits(const ContentLimits& limits) {
    StorageUpload r;
    r.max_chunk_size = limits.max_chunk_size;
    r.max_object_size = limits.max_object_size;
    return r;
}

StorageUpload Failed(StorageUpload r, std::string_view error, uint64_t offset = 0) {
    r.ok = false;
    r.error = std::string(error);
    r.offset = offset;
    return r;
}

// A chunked upload's row, as the append and the completion read it.
struct UploadRow {
    std::string blobId;
    int64_t owner = 0;
    std::string key;
    int64_t total = 0;
    int64_t received = 0;
    int64_t maxSize = 0;
    int64_t state = 0;
};

std::optional<UploadRow> ReadUpload(db::connection& conn, std::string_view uploadId) {
    db::query q(conn);
    q.prepare(
        "select blob_id, owner_id, object_key, total_size, received_size, max_size, state "
        "from blob_uploads where id = ?");
    db::bind(q, uploadId);
    if (!q.step()) return std::nullopt;
    return UploadRow{q.get_string(0),  q.get_int64(1), q.get_string(2), q.get_int64(3),
                     q.get_int64(4), q.get_int64(5), q.get_int64(6)};
}

// The unfinished upload `uploadId` of `user`, read for the operation `what`. An upload that is
// not there, another user's or finished gives nothing, with the refusal in `r`.
std::optional<UploadRow> OpenUploadOf(db::connection& conn, std::string_view uploadId,
                                      int64_t user, std::string_view what, StorageUpload& r,
                                      spdlog::logger& log, const std::string& dbPath) {
    std::optional<UploadRow> row = ReadUpload(conn, uploadId);
    if (!row) {
        Common::LogFromSource(
            PendingLog(), static_cast<uint64_t>(user), log, spdlog::level::warn,
            "Storage upload {0} failed: session not found (upload_id: {1}, owner_id: {2}, db: {3})",
            what, Common::EscapeForLog(uploadId), user, dbPath);
        r = Failed(std::move(r), "Upload session not found");
        return std::nullopt;
    }
    r.upload_id = std::string(uploadId);
    r.blob_id = row->blobId;
    if (row->owner != user) {
        r = Failed(std::move(r), kForbidden);
        return std::nullopt;
    }
    if (row->state != 0) {
        r = Failed(std::move(r), kNotActive);
        return std::nullopt;
    }
    return row;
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
        if ((grants & kRecordingGrants) != 0 || (hooks_.is_member && hooks_.is_member(tag, user)) ||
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

bool ContentService::StoreObject(int64_t owner, const std::string& id, const std::string& key,
                                 bool existing, std::string_view body, std::string_view contentType,
                                 std::string& error) {
    Storage::Meta put;
    put.content_type = contentType.empty() ? std::string(kOctetStream) : std::string(contentType);
    // The new bytes are written beside the object and take its place only once the row that
    // describes them has committed: a write that fails or is killed leaves the old object
    // whole, and a reader gets the old or the new bytes, never a mix.
    Storage::Staged staged;
    if (!store_->Stage(key, body.data(), body.size(), put, staged, &error)) return false;
    const Storage::Meta& meta = staged.meta;
    const int64_t now = Now();
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    db::transaction tx(conn);
    db::result r = tx.start();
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

StorageUpload ContentService::StartUpload(std::string_view token, std::string_view contentType,
                                          std::string_view fileName, uint64_t totalSize,
                                          std::string_view scope) {
    const ContentLimits limits = Limits();
    StorageUpload r = WithLimits(limits);
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        return Failed(r, refusal);
    }
    if (totalSize == 0 || totalSize > limits.max_object_size) return Failed(r, kSizeLimit);
    const std::string_view chosenScope = scope.empty() ? std::string_view("upload") : scope;
    if (chosenScope != "upload" && chosenScope != "manual") {
        return Failed(r, "Unsupported upload scope");
    }
    const std::string uploadId = NewUuid();
    const std::string blobId = NewUuid();
    const std::string key = BlobKey(blobId);
    const std::string type =
        contentType.empty() ? std::string(kOctetStream) : std::string(contentType);
    const int64_t now = Now();
    // The rows claim the upload's place before any file is made: the user's unfinished uploads
    // are counted inside the write transaction, so that starts racing on other threads cannot
    // pass the bound together, and a refused start leaves nothing on disk.
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    db::transaction tx(conn);
    db::result res = tx.start();
    std::string_view refusal;
    if (res) res = PendingUploadRefusal(conn, user, totalSize, limits, now, refusal);
    if (res && !refusal.empty()) return Failed(r, refusal);
    if (res) {
        res = db::exec(conn,
                       "insert into blobs (id, owner_id, scope, object_key, backend, content_type, "
                       "filename, size, visibility, state, created_at, updated_at) values (?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       blobId, user, chosenScope, key, "fs", type, fileName, 0, 0, 0, now, now);
    }
    if (res) {
        res = db::exec(conn,
                       "insert into blob_uploads (id, blob_id, owner_id, object_key, content_type, "
                       "total_size, received_size, max_size, state, created_at, updated_at) values "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       uploadId, blobId, user, key, type, static_cast<int64_t>(totalSize), 0,
                       static_cast<int64_t>(limits.max_object_size), 0, now, now);
    }
    if (res) res = tx.commit();
    if (!res) {
        error_->error("Storage upload start failed (blob_id: {0}, db: {1}): {2}", blobId,
                      storageDbPath_, res.message());
        return Failed(r, kDatabaseFailure);
    }
    Storage::Meta meta;
    meta.content_type = type;
    std::string message;
    if (!store_->Put(key, nullptr, 0, meta, &message)) {
        store_->Remove(key, nullptr);
        bool dropped = false;
        if (const db::result d = DropUploadRows(conn, uploadId, blobId, dropped); !d) {
            error_->error("Storage upload start left rows (upload_id: {0}, db: {1}): {2}",
                          uploadId, storageDbPath_, d.message());
        }
        return Failed(r, message);
    }
    r.ok = true;
    r.upload_id = uploadId;
    r.blob_id = blobId;
    r.offset = 0;
    system_->info(
        "Storage upload started (upload_id: {0}, blob_id: {1}, owner_id: {2}, size: {3}, db: {4})",
        uploadId, blobId, user, totalSize, storageDbPath_);
    return r;
}

db::result ContentService::PendingUploadRefusal(db::connection& conn, int64_t user,
                                                uint64_t totalSize, const ContentLimits& limits,
                                                int64_t now, std::string_view& refusal) const {
    refusal = {};
    const uint64_t maxCount = limits.max_pending_uploads_per_user;
    const uint64_t maxBytes = limits.max_pending_upload_bytes_per_user;
    if (maxCount == 0 && maxBytes == 0) return {};
    // Uploads past the pending lifetime are the clean-up's (periodic and at start-up) and hold
    // no place.
    const uint64_t ttl = limits.pending_upload_ttl_sec;
    const int64_t since = ttl == 0 || ttl > static_cast<uint64_t>(now)
                              ? INT64_MIN
                              : now - static_cast<int64_t>(ttl);
    db::query q(conn);
    q.prepare(
        "select count(*), coalesce(sum(total_size), 0) from blob_uploads where owner_id = ? and "
        "state = 0 and updated_at >= ?");
    db::bind(q, user, since);
    uint64_t count = 0, bytes = 0;
    if (q.step()) {
        count = static_cast<uint64_t>(std::max<int64_t>(q.get_int64(0), 0));
        bytes = static_cast<uint64_t>(std::max<int64_t>(q.get_int64(1), 0));
    }
    if (db::result r = q.finish(); !r) return r;
    if (maxCount != 0 && count >= maxCount) {
        refusal = kTooManyPending;
    } else if (maxBytes != 0 && count > 0 &&
               (bytes >= maxBytes || totalSize > maxBytes - bytes)) {
        refusal = kPendingBytes;
    } else {
        return {};
    }
    Common::LogFromSource(PendingLog(), static_cast<uint64_t>(user), *error_, spdlog::level::warn,
                          "Storage upload refused: {0} (owner_id: {1}, pending: {2}, "
                          "pending_bytes: {3}, size: {4}, max_pending: {5}, max_pending_bytes: "
                          "{6})",
                          refusal, user, count, bytes, totalSize, maxCount, maxBytes);
    return {};
}

db::result ContentService::DropUploadRows(db::connection& conn, std::string_view uploadId,
                                          std::string_view blobId, bool& dropped) {
    dropped = false;
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = db::exec(conn, "delete from blob_uploads where id = ? and state = 0", uploadId);
    if (r) {
        const auto changed = db::scalar<int64_t>(conn, "select changes()");
        r = changed.status();
        dropped = changed.has_value() && *changed == 1;
    }
    // An upload completed meanwhile keeps its rows.
    if (r && dropped) r = db::exec(conn, "delete from blobs where id = ? and state = 0", blobId);
    if (r) r = tx.commit();
    if (!r) dropped = false;
    return r;
}

class ContentService::WriteClaim {
public:
    WriteClaim(ContentService& service, std::string_view uploadId) : service_(service) {
        const std::lock_guard lock(service_.writingMutex_);
        held_ = service_.writing_.emplace(uploadId).second;
        if (held_) id_ = uploadId;
    }
    WriteClaim(const WriteClaim&) = delete;
    WriteClaim& operator=(const WriteClaim&) = delete;
    ~WriteClaim() {
        if (!held_) return;
        const std::lock_guard lock(service_.writingMutex_);
        service_.writing_.erase(id_);
    }
    bool held() const { return held_; }

private:
    ContentService& service_;
    std::string id_;
    bool held_ = false;
};

StorageUpload ContentService::AppendUpload(std::string_view token, std::string_view uploadId,
                                           uint64_t offset, std::string_view chunk) {
    const ContentLimits limits = Limits();
    StorageUpload r = WithLimits(limits);
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        return Failed(r, refusal);
    }
    if (chunk.empty() || chunk.size() > limits.max_chunk_size) {
        return Failed(r, "Chunk size limit exceeded");
    }
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    // Only the owner may claim the upload: a stranger's request never holds it, not even for
    // the moment of its refusal, so it cannot turn the owner's chunk away.
    std::optional<UploadRow> row =
        OpenUploadOf(conn, uploadId, user, "append", r, *error_, storageDbPath_);
    if (!row) return r;
    const WriteClaim claim(*this, uploadId);
    if (claim.held()) {
        // Read again under the claim: the size read is then the one this chunk follows.
        row = OpenUploadOf(conn, uploadId, user, "append", r, *error_, storageDbPath_);
        if (!row) return r;
    }
    const auto& [blobId, owner, key, total, received, maxSize, state] = *row;
    // A chunk of this upload is being written (a client's retry while the first try goes on):
    // this one is at an offset the server does not take now.
    if (offset != static_cast<uint64_t>(received) || !claim.held()) {
        return Failed(r, "Unexpected chunk offset", static_cast<uint64_t>(received));
    }
    const uint64_t limit = static_cast<uint64_t>(std::min(maxSize, total));
    if (static_cast<uint64_t>(received) + chunk.size() > limit) return Failed(r, kSizeLimit);
    // Written at the recorded size: bytes of an earlier chunk that were written but never
    // counted (the process ended between the two) are replaced, not followed.
    std::string message;
    if (!store_->WriteAt(key, static_cast<uint64_t>(received), chunk.data(), chunk.size(),
                         &message)) {
        return Failed(r, message);
    }
    const int64_t next = received + static_cast<int64_t>(chunk.size());
    const int64_t now = Now();
    db::transaction tx(conn);
    db::result res = tx.start();
    if (res) {
        res = db::exec(conn,
                       "update blob_uploads set received_size = ?, updated_at = ? where id = ? and "
                       "state = 0",
                       next, now, uploadId);
    }
    bool active = false;
    if (res) res = ChangedOne(conn, active);
    if (res && !active) return Failed(r, kNotActive);  // cancelled meanwhile; rolled back
    if (res) {
        res = db::exec(conn, "update blobs set size = ?, updated_at = ? where id = ?", next, now,
                       blobId);
    }
    if (res) res = tx.commit();
    if (!res) {
        // The appended bytes are not counted: the completion then finds the sizes apart.
        error_->error("Storage upload append failed (upload_id: {0}, db: {1}): {2}", uploadId,
                      storageDbPath_, res.message());
        return Failed(r, kDatabaseFailure);
    }
    r.ok = true;
    r.offset = static_cast<uint64_t>(next);
    return r;
}

StorageUpload ContentService::CompleteUpload(std::string_view token, std::string_view uploadId) {
    const ContentLimits limits = Limits();
    StorageUpload r = WithLimits(limits);
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        return Failed(r, refusal);
    }
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    const std::optional<UploadRow> row =
        OpenUploadOf(conn, uploadId, user, "complete", r, *error_, storageDbPath_);
    if (!row) return r;
    const auto& [blobId, owner, key, total, received, maxSize, state] = *row;
    if (received != total) {
        return Failed(r, "Upload is incomplete", static_cast<uint64_t>(received));
    }
    Storage::Meta meta;
    std::string message;
    if (!store_->Head(key, meta, &message)) return Failed(r, message);
    if (meta.size != static_cast<uint64_t>(total)) {
        error_->warn(
            "Storage upload complete failed: stored size mismatch (upload_id: {0}, blob_id: {1}, "
            "expected: {2}, received: {3}, stored: {4})",
            uploadId, blobId, total, received, meta.size);
        return Failed(r, "Stored object size mismatch", meta.size);
    }
    const int64_t now = Now();
    const auto stored = static_cast<int64_t>(meta.size);
    db::transaction tx(conn);
    db::result res = tx.start();
    if (res) {
        res = db::exec(conn,
                       "update blob_uploads set state = 1, received_size = ?, updated_at = ? "
                       "where id = ? and state = 0",
                       stored, now, uploadId);
    }
    // A cancel that dropped the rows meanwhile wins: the client is not told of an object that
    // is gone.
    bool active = false;
    if (res) res = ChangedOne(conn, active);
    if (res && !active) return Failed(r, kNotActive);
    if (res) {
        res = db::exec(
            conn, "update blobs set size = ?, etag = ?, state = 1, updated_at = ? where id = ?",
            stored, meta.etag, now, blobId);
    }
    if (res) res = tx.commit();
    if (!res) {
        error_->error("Storage upload complete failed (upload_id: {0}, db: {1}): {2}", uploadId,
                      storageDbPath_, res.message());
        return Failed(r, kDatabaseFailure);
    }
    r.ok = true;
    r.offset = meta.size;
    system_->info(
        "Storage upload completed (upload_id: {0}, blob_id: {1}, owner_id: {2}, size: {3})",
        uploadId, blobId, user, meta.size);
    return r;
}

StorageUpload ContentService::CancelUpload(std::string_view token, std::string_view uploadId) {
    const ContentLimits limits = Limits();
    StorageUpload r = WithLimits(limits);
    int64_t user = 0;
    if (const std::string_view refusal = WriterRefusal(token, user); !refusal.empty()) {
        return Failed(r, refusal);
    }
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    std::optional<UploadRow> row =
        OpenUploadOf(conn, uploadId, user, "cancel", r, *error_, storageDbPath_);
    if (!row) return r;
    // A chunk being written wins over the cancel, which is refused; once the cancel holds the
    // claim no chunk is written until the rows are gone.
    const WriteClaim claim(*this, uploadId);
    if (!claim.held()) return Failed(r, "Upload is busy", static_cast<uint64_t>(row->received));
    row = OpenUploadOf(conn, uploadId, user, "cancel", r, *error_, storageDbPath_);
    if (!row) return r;
    const auto& [blobId, owner, key, total, received, maxSize, state] = *row;
    // The rows go first, and only while the upload is unfinished: a completion racing with
    // the cancel keeps its object, and no row is left naming a removed file.
    bool dropped = false;
    if (const db::result d = DropUploadRows(conn, uploadId, blobId, dropped); !d) {
        error_->error("Storage upload cancel failed (upload_id: {0}, db: {1}): {2}", uploadId,
                      storageDbPath_, d.message());
        return Failed(r, kDatabaseFailure);
    }
    if (!dropped) return Failed(r, kNotActive);
    std::string message;
    if (!store_->Remove(key, &message)) {
        error_->warn("Storage upload cancel left its object (upload_id: {0}, object_key: {1}): {2}",
                     uploadId, key, message);
    }
    r.ok = true;
    r.offset = static_cast<uint64_t>(received);
    system_->info("Storage upload cancelled (upload_id: {0}, blob_id: {1}, owner_id: {2})",
                  uploadId, blobId, user);
    return r;
}

void ContentService::RemoveExpiredUploads() {
    if (!store_ || !store_->IsOpen() || storageDbPath_.empty()) return;
    const uint64_t ttl = Limits().pending_upload_ttl_sec;
    const int64_t now = Now();
    // Without a lifetime (0) only the start-up clean-up, which no upload runs beside, ends them.
    if (ttl == 0 || ttl >= static_cast<uint64_t>(now)) return;
    const int64_t limit = now - static_cast<int64_t>(ttl);
    struct Expired {
        std::string upload, blob, key;
    };
    std::vector<Expired> expired;
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    {
        db::query q(conn);
        q.prepare(
            "select id, blob_id, object_key from blob_uploads where state = 0 and updated_at < ? "
            "limit ?");
        db::bind(q, limit, kExpiredBatch);
        while (q.step()) expired.push_back({q.get_string(0), q.get_string(1), q.get_string(2)});
        if (const db::result r = q.finish(); !r) {
            error_->error("Storage upload expiry could not read the uploads (db: {0}): {1}",
                          storageDbPath_, r.message());
            return;
        }
    }
    std::size_t removed = 0;
    for (const Expired& e : expired) {
        // A chunk being written renews the upload; the rows go only while still expired and
        // unfinished, so a completion or a chunk racing with this is refused or wins whole.
        const WriteClaim claim(*this, e.upload);
        if (!claim.held()) continue;
        bool dropped = false;
        db::transaction tx(conn);
        db::result r = tx.start();
        if (r) {
            r = db::exec(conn,
                         "delete from blob_uploads where id = ? and state = 0 and updated_at < ?",
                         e.upload, limit);
        }
        if (r) r = ChangedOne(conn, dropped);
        if (r && dropped) r = db::exec(conn, "delete from blobs where id = ? and state = 0", e.blob);
        if (r) r = tx.commit();
        if (!r) {
            error_->error("Storage upload expiry failed (upload_id: {0}, db: {1}): {2}", e.upload,
                          storageDbPath_, r.message());
            continue;
        }
        if (!dropped) continue;
        std::string message;
        if (!store_->Remove(e.key, &message)) {
            // The start-up clean-up removes the file no row names any more.
            error_->warn("Storage upload expiry left its object (upload_id: {0}, object_key: "
                         "{1}): {2}",
                         e.upload, e.key, message);
            continue;
        }
        ++removed;
    }
    if (removed != 0) {
        system_->info("Storage removed expired uploads (uploads: {0}, db: {1})", removed,
                      storageDbPath_);
    }
}

}  // namespace Processor
