// Stored content: whole writes (a new object, or an object stored under a chosen id) and the
// bounds on what one user stores, which every way of making or growing an object applies.
#include "processor/content/ContentService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "common/Random.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/content/ContentCommon.h"
#include "storage/Store.h"

namespace Processor {
namespace {

using namespace ContentCommon;

constexpr std::string_view kTooManyStored = "Too many stored objects";
constexpr std::string_view kStoredBytes = "Stored size limit exceeded";

// The key of one version of an object stored under a chosen id: the id's key and a random mark
// after a character that no id holds, so that no two versions, and no other id, share a file.
std::string VersionKey(std::string_view id) {
    return ContentService::ChosenObjectKey(id) + "@" + Common::RandomHex(8);
}

}  // namespace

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
                                 std::string_view body, std::string_view contentType,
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
    // The new bytes get a file of their own under a key that no row names, and become the
    // object when its row is switched to that key in one commit. A reader finds the old row
    // and file or the new ones, each whole; a write that fails or is killed before the commit
    // leaves the row and the file it names as they were (the new file goes here, or at the next
    // start when no row names it); the replaced file goes after the commit.
    Storage::Meta meta;
    std::string message;
    if (!store_->Create(key, body.data(), body.size(), put, meta, &message)) {
        error_->error("Storage write failed (blob_id: {0}, object_key: {1}): {2}", id, key,
                      message);
        error = std::string(WriteFailureOf(message));
        return false;
    }
    std::string replaced;
    if (const db::result r = SwitchObject(conn, owner, id, key, meta, limits, refusal, replaced);
        !r || !refusal.empty()) {
        store_->Remove(key, nullptr);
        if (!r) {
            error_->error("Storage write failed (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                          r.message());
        }
        error = std::string(r ? refusal : kDatabaseFailure);
        return false;
    }
    if (replaced.empty() || replaced == key) return true;
    // Readers that found the old row before the commit have opened its file once the guard is
    // free of them; later ones find the new row.
    { const std::unique_lock barrier(ReadGuard(id)); }
    if (!store_->Remove(replaced, &message)) {
        error_->warn("Storage write left the replaced file (blob_id: {0}, object_key: {1}): {2}",
                     id, replaced, message);
    }
    return true;
}

db::result ContentService::SwitchObject(db::connection& conn, int64_t owner, const std::string& id,
                                        const std::string& key, const Storage::Meta& meta,
                                        const ContentLimits& limits, std::string_view& refusal,
                                        std::string& replaced) const {
    const int64_t now = Now();
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = StoredObjectRefusal(conn, owner, id, meta.size, limits, refusal);
    if (!r || !refusal.empty()) return r;  // rolled back at the end
    // The row as it is now, in the write's transaction: of two writes of one object, the later
    // one replaces the file of the earlier. A row not yet ready (a claim) names no file of its
    // own.
    bool existing = false;
    {
        db::query q(conn);
        q.prepare("select object_key, state from blobs where id = ?");
        db::bind(q, id);
        if (q.step()) {
            existing = true;
            if (q.get_int64(1) == 1) replaced = q.get_string(0);
        }
        r = q.finish();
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
    if (!r) replaced.clear();
    return r;
}

db::result ContentService::ClaimNewId(const std::string& id, const std::string& key, int64_t user,
                                      bool& claimed, std::optional<int64_t>& holder) {
    claimed = false;
    holder.reset();
    const int64_t now = Now();
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    db::result r = db::exec(
        conn,
        "insert into blobs (id, owner_id, scope, object_key, backend, filename, size, "
        "visibility, state, created_at, updated_at) values (?, ?, 'manual', ?, 'fs', ?, 0, 0, "
        "0, ?, ?) on conflict do nothing",
        id, user, key, id, now, now);
    std::optional<int64_t> changed;
    if (r) {
        const auto c = db::scalar<int64_t>(conn, "select changes()");
        r = c.status();
        if (c.has_value()) changed = *c;
    }
    claimed = r && changed.value_or(0) == 1;
    if (r && !claimed) {
        const auto o = db::scalar<int64_t>(conn, "select owner_id from blobs where id = ?", id);
        r = o.status();
        if (o.has_value()) holder = *o;
    }
    if (!r) {
        claimed = false;
        error_->error("Storage write failed (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                      r.message());
    }
    return r;
}

void ContentService::ReleaseClaim(const std::string& id, const std::string& key) {
    // A file the failed write could not take back stays named by its claim, which the start-up
    // removes with it once its lifetime is past.
    Storage::Meta meta;
    if (store_->Look(key, meta, nullptr) == Storage::Presence::kFile) return;
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    if (const db::result r = db::exec(conn, "delete from blobs where id = ? and state = 0", id);
        !r) {
        error_->error("Storage claim not released (blob_id: {0}, db: {1}): {2}", id, storageDbPath_,
                      r.message());
    }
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
    const std::string key = BlobKey(newId);
    // The new id is claimed by a row (not yet readable) before its file is made: a file that a
    // write killed meanwhile leaves is named by its claim, never one that no row names.
    bool claimed = false;
    std::optional<int64_t> holder;
    if (!ClaimNewId(newId, key, user, claimed, holder)) {
        error = std::string(kDatabaseFailure);
        return false;
    }
    if (!claimed) {  // a random id taken: never by chance
        error = std::string(kDatabaseFailure);
        return false;
    }
    if (!StoreObject(user, newId, key, body, contentType, error)) {
        ReleaseClaim(newId, key);
        return false;
    }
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
    // An existing blob may be replaced by its owner alone. Each version of an object stored
    // under a chosen id has a key of its own, under the prefix of chosen ids, apart from the
    // keys the server makes.
    bool existing = false;
    int64_t owner = 0;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
        db::query q(conn);
        q.prepare("select owner_id from blobs where id = ?");
        db::bind(q, id);
        if (q.step()) {
            existing = true;
            owner = q.get_int64(0);
        }
        if (const db::result r = q.finish(); !r) {
            error = std::string(kDatabaseFailure);
            return false;
        }
    }
    bool claimed = false;
    if (!existing) {
        // A new id is claimed by a row (not yet readable) before any byte is written: of two
        // users storing the same new id at once one claims it, the other is refused.
        std::optional<int64_t> holder;
        if (!ClaimNewId(std::string(id), ChosenObjectKey(id), user, claimed, holder)) {
            error = std::string(kDatabaseFailure);
            return false;
        }
        if (!claimed) {
            // Claimed by another writer since the read above (or the key is taken).
            if (!holder || *holder != user) {
                error = std::string(kForbidden);
                return false;
            }
            return Store(token, id, body, contentType, error);  // now an object of his
        }
        owner = user;
    }
    if (owner != user) {
        error = std::string(kForbidden);
        return false;
    }
    if (StoreObject(user, std::string(id), VersionKey(id), body, contentType, error)) return true;
    // Nothing readable was made: the claim goes (its key names no version, so no file of it is
    // ever there).
    if (claimed) ReleaseClaim(std::string(id), ChosenObjectKey(id));
    return false;
}

}  // namespace Processor
