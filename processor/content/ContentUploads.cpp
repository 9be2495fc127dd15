// Stored content: chunked uploads (start, append, completion, cancel) and the removal of the
// unfinished ones past their time to live.
#include "processor/content/ContentService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "common/LogText.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/content/ContentCommon.h"
#include "storage/Store.h"

namespace Processor {

static_assert(Storage::kUnavailable == ContentCommon::kUnavailable);

namespace {

using namespace ContentCommon;

constexpr std::string_view kTooManyPending = "Too many pending uploads";
constexpr std::string_view kPendingBytes = "Pending upload size limit exceeded";
constexpr std::string_view kNotActive = "Upload session is not active";
// Expired uploads removed by one turn of the periodic clean-up; the next turn takes the rest.
constexpr int64_t kExpiredBatch = 256;

// Refused uploads are logged a few times per user and window.
Common::SourceLogThrottle& PendingLog() {
    return Common::SourceLogThrottle::Shared();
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

bool ContentService::OpenUploadCall(std::string_view token, const ContentLimits& limits,
                                    StorageUpload& r, int64_t& user) const {
    r = WithLimits(limits);
    const std::string_view refusal = WriterRefusal(token, user);
    if (refusal.empty()) return true;
    r = Failed(std::move(r), refusal);
    return false;
}

StorageUpload ContentService::StartUpload(std::string_view token, std::string_view contentType,
                                          std::string_view fileName, uint64_t totalSize,
                                          std::string_view scope) {
    const ContentLimits limits = Limits();
    StorageUpload r;
    int64_t user = 0;
    if (!OpenUploadCall(token, limits, r, user)) return r;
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
    // An upload that could not be kept once complete is not begun.
    if (res && refusal.empty()) {
        res = StoredObjectRefusal(conn, user, blobId, totalSize, limits, refusal);
    }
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
        error_->error("Storage upload start failed (upload_id: {0}, object_key: {1}): {2}",
                      uploadId, key, message);
        store_->Remove(key, nullptr);
        bool dropped = false;
        if (const db::result d = DropUploadRows(conn, uploadId, blobId, dropped); !d) {
            error_->error("Storage upload start left rows (upload_id: {0}, db: {1}): {2}",
                          uploadId, storageDbPath_, d.message());
        }
        return Failed(r, WriteFailureOf(message));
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

db::result ContentService::MarkCancelled(db::connection& conn, std::string_view uploadId,
                                         int64_t before, bool& marked) {
    marked = false;
    const db::result r = db::exec(
        conn, "update blob_uploads set state = 2 where id = ? and state = 0 and updated_at < ?",
        uploadId, before);
    return r ? ChangedOne(conn, marked) : r;
}

bool ContentService::DropCancelled(db::connection& conn, std::string_view uploadId,
                                   std::string_view blobId, std::string_view key,
                                   std::string_view what) {
    std::string message;
    if (!store_->Remove(key, &message)) {
        error_->warn(
            "Storage upload {0} left its object for the start-up (upload_id: {1}, object_key: "
            "{2}): {3}",
            what, uploadId, key, message);
        return false;
    }
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = db::exec(conn, "delete from blob_uploads where id = ? and state = 2", uploadId);
    if (r) r = db::exec(conn, "delete from blobs where id = ? and state = 0", blobId);
    if (r) r = tx.commit();
    if (!r) {
        error_->error(
            "Storage upload {0} left rows for the start-up (upload_id: {1}, db: {2}): {3}", what,
            uploadId, storageDbPath_, r.message());
        return false;
    }
    return true;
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
    StorageUpload r;
    int64_t user = 0;
    if (!OpenUploadCall(token, limits, r, user)) return r;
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
        error_->error("Storage upload append failed (upload_id: {0}, object_key: {1}): {2}",
                      uploadId, key, message);
        return Failed(r, WriteFailureOf(message));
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
    StorageUpload r;
    int64_t user = 0;
    if (!OpenUploadCall(token, limits, r, user)) return r;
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
    if (!store_->Head(key, meta, &message)) {
        // A cancel that took the rows meanwhile also takes the file.
        if (const auto now = ReadUpload(conn, uploadId); !now || now->state != 0) {
            return Failed(r, kNotActive);
        }
        error_->error("Storage upload complete failed (upload_id: {0}, object_key: {1}): {2}",
                      uploadId, key, message);
        return Failed(r, WriteFailureOf(message));
    }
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
    // Uploads started side by side each passed the bounds at their start; the completion is
    // what makes the object count. A refused upload stays unfinished, to be completed once
    // room is made, or cancelled.
    std::string_view refusal;
    if (res) res = StoredObjectRefusal(conn, user, blobId, meta.size, limits, refusal);
    if (res && !refusal.empty()) return Failed(r, refusal, meta.size);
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
    StorageUpload r;
    int64_t user = 0;
    if (!OpenUploadCall(token, limits, r, user)) return r;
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
    // The upload is marked cancelled first, and only while unfinished: a completion racing with
    // the cancel keeps its object. Then the file goes, then the rows: no row names a removed
    // file, and no file is left that no row names (a file that cannot be removed keeps its
    // rows, marked, for the start-up to take).
    bool marked = false;
    if (const db::result d = MarkCancelled(conn, uploadId, INT64_MAX, marked); !d) {
        error_->error("Storage upload cancel failed (upload_id: {0}, db: {1}): {2}", uploadId,
                      storageDbPath_, d.message());
        return Failed(r, kDatabaseFailure);
    }
    if (!marked) return Failed(r, kNotActive);
    DropCancelled(conn, uploadId, blobId, key, "cancel");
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
        // A chunk being written renews the upload; the upload is marked only while still
        // expired and unfinished, so a completion or a chunk racing with this is refused or
        // wins whole.
        const WriteClaim claim(*this, e.upload);
        if (!claim.held()) continue;
        bool marked = false;
        if (const db::result r = MarkCancelled(conn, e.upload, limit, marked); !r) {
            error_->error("Storage upload expiry failed (upload_id: {0}, db: {1}): {2}", e.upload,
                          storageDbPath_, r.message());
            continue;
        }
        if (marked && DropCancelled(conn, e.upload, e.blob, e.key, "expiry")) ++removed;
    }
    if (removed != 0) {
        system_->info("Storage removed expired uploads (uploads: {0}, db: {1})", removed,
                      storageDbPath_);
    }
}

}  // namespace Processor
