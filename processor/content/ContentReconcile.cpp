// Stored content: the start-up agreement of the ready rows with the files of the store. A ready
// row must describe a whole file; rows left otherwise (by a server of an older version whose
// write failed after its row committed, or by a file lost on disk) are set right before clients
// are served.
#include <spdlog/spdlog.h>

#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/content/ContentService.h"
#include "storage/Store.h"

namespace Processor {
namespace {

struct ReadyRow {
    std::string id;
    std::string key;
    int64_t size = 0;
    std::string etag;
};

enum class Outcome { kAgrees, kCorrected, kRemoved, kKept };

// Whether a row's description is not its file's. An ETag the row never recorded is no
// disagreement.
bool Disagrees(const ReadyRow& row, const Storage::Meta& file) {
    return static_cast<uint64_t>(row.size) != file.size ||
           (!row.etag.empty() && row.etag != file.etag);
}

// Removes the rows of an object whose file is gone.
Outcome RemoveRow(db::connection& conn, const ReadyRow& row, spdlog::logger& log) {
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = db::exec(conn, "delete from blob_uploads where blob_id = ?", row.id);
    if (r) r = db::exec(conn, "delete from blobs where id = ? and state = 1", row.id);
    if (r) r = tx.commit();
    if (!r) {
        log.error("Storage could not remove a row without its file (blob_id: {0}): {1}", row.id,
                  r.message());
        return Outcome::kAgrees;
    }
    log.error("Storage row named no object file and was removed (blob_id: {0}, object_key: {1})",
              row.id, row.key);
    return Outcome::kRemoved;
}

// Sets one ready row right with its file. A row goes (its upload row and its grants with it)
// only when its file is known to be absent: nothing at its key, in a folder that is there and
// could be searched. A file the store could not look at (no access, an I/O error) and a folder
// that is missing (a store not mounted, a folder moved away) say nothing of the object: the
// row is kept for the operator, and reads of it fail until its file can be read.
Outcome Reconcile(const Storage::Store& store, db::connection& conn, const ReadyRow& row,
                  spdlog::logger& log) {
    Storage::Meta file;
    std::string message;
    switch (store.Look(row.key, file, &message)) {
        case Storage::Presence::kFile:
            break;
        case Storage::Presence::kMissingFolder:
            log.error("Storage row names a missing folder; kept (blob_id: {0}, object_key: {1})",
                      row.id, row.key);
            return Outcome::kKept;
        case Storage::Presence::kUnknown:
            log.error(
                "Storage could not look at the object file of a row; kept (blob_id: {0}, "
                "object_key: {1}): {2}",
                row.id, row.key, message);
            return Outcome::kKept;
        case Storage::Presence::kAbsent:
            return RemoveRow(conn, row, log);
    }
    if (!Disagrees(row, file)) return Outcome::kAgrees;
    if (const db::result r =
            db::exec(conn, "update blobs set size = ?, etag = ? where id = ? and state = 1",
                     static_cast<int64_t>(file.size), file.etag, row.id);
        !r) {
        log.error("Storage could not correct a row (blob_id: {0}): {1}", row.id, r.message());
        return Outcome::kAgrees;
    }
    log.warn(
        "Storage row did not describe its object file (blob_id: {0}, object_key: {1}, size: "
        "{2}, file_size: {3}); it does now",
        row.id, row.key, row.size, file.size);
    return Outcome::kCorrected;
}

}  // namespace

void ContentService::ReconcileReadyRows(db::connection& conn) {
    std::vector<ReadyRow> rows;
    {
        db::query q(conn);
        q.prepare("select id, object_key, size, coalesce(etag, '') from blobs where state = 1");
        while (q.step()) {
            rows.push_back({q.get_string(0), q.get_string(1), q.get_int64(2), q.get_string(3)});
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("Storage could not read its ready rows (db: {0}): {1}", storageDbPath_,
                          r.message());
            return;
        }
    }
    std::size_t removed = 0, corrected = 0, kept = 0;
    for (const ReadyRow& row : rows) {
        switch (Reconcile(*store_, conn, row, *error_)) {
            case Outcome::kAgrees:
                break;
            case Outcome::kCorrected:
                ++corrected;
                break;
            case Outcome::kRemoved:
                ++removed;
                break;
            case Outcome::kKept:
                ++kept;
                break;
        }
    }
    if (removed + corrected + kept != 0) {
        system_->info(
            "Storage rows reconciled with their files (removed: {0}, corrected: {1}, kept: {2}, "
            "db: {3})",
            removed, corrected, kept, storageDbPath_);
    }
}

}  // namespace Processor
