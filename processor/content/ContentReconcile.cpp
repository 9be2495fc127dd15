// Stored content: the start-up agreement of the ready rows with the files of the store. A ready
// row must describe a whole file; rows left otherwise (by a server of an older version whose
// write failed after its row committed, or by a file lost on disk) are set right before clients
// are served. A row goes only through the start-up's gate, and none when many would go at once.
#include <spdlog/spdlog.h>

#include <unordered_map>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/content/ContentRows.h"
#include "processor/content/ContentService.h"
#include "processor/content/StartupGate.h"
#include "storage/Store.h"

namespace Processor {
namespace {

struct ReadyRow {
    std::string id;
    std::string key;
    int64_t size = 0;
    std::string etag;
};

enum class Outcome { kAgrees, kCorrected, kAbsent, kKept };

// More rows whose files are absent than this, at one start, are not a few files lost: a volume
// put back in part, or another folder in the store's place, looks the same. None is removed.
constexpr std::size_t kHandful = 5;

// Whether a row's description is not its file's. An ETag the row never recorded is no
// disagreement.
bool Disagrees(const ReadyRow& row, const Storage::Meta& file) {
    return static_cast<uint64_t>(row.size) != file.size ||
           (!row.etag.empty() && row.etag != file.etag);
}

// The folder of the root a key is below.
std::string FolderOf(const std::string& key) { return key.substr(0, key.find('/')); }

// Removes the rows of an object whose file is gone.
bool RemoveRow(db::connection& conn, const ReadyRow& row, spdlog::logger& log,
               std::string& failure) {
    const db::result r = ContentRows::DeleteObjectRows(conn, row.id, /*onlyReady=*/true);
    if (!r) {
        failure = r.message();
        return false;
    }
    log.error(
        "Storage start-up: row named no object file and was removed (blob_id: {0}, object_key: "
        "{1})",
        row.id, row.key);
    return true;
}

// Looks at one ready row's file and sets the row's description right. A row whose file is known
// to be absent (nothing at its key, in a folder that is there, carries its marker and could be
// searched) is left to the caller. A file the store could not look at (no access, an I/O error)
// and a folder that is missing or not mounted say nothing of the object: the row is kept for
// the operator, and reads of it fail until its file can be read.
Outcome Reconcile(const Storage::Store& store, db::connection& conn, const ReadyRow& row,
                  spdlog::logger& log) {
    Storage::Meta file;
    std::string message;
    switch (store.Look(row.key, file, &message)) {
        case Storage::Presence::kFile:
            break;
        case Storage::Presence::kMissingFolder:
            log.error(
                "Storage start-up: row names a missing folder; kept (blob_id: {0}, object_key: "
                "{1})",
                row.id, row.key);
            return Outcome::kKept;
        case Storage::Presence::kNotMounted:
            log.error(
                "Storage start-up: row names a folder that is not mounted; kept (blob_id: {0}, "
                "object_key: {1})",
                row.id, row.key);
            return Outcome::kKept;
        case Storage::Presence::kUnknown:
            log.error(
                "Storage start-up could not look at the object file of a row; kept (blob_id: {0}, "
                "object_key: {1}): {2}",
                row.id, row.key, message);
            return Outcome::kKept;
        case Storage::Presence::kAbsent:
            return Outcome::kAbsent;
    }
    if (!Disagrees(row, file)) return Outcome::kAgrees;
    if (const db::result r =
            db::exec(conn, "update blobs set size = ?, etag = ? where id = ? and state = 1",
                     static_cast<int64_t>(file.size), file.etag, row.id);
        !r) {
        log.error("Storage start-up could not correct a row (blob_id: {0}): {1}", row.id,
                  r.message());
        return Outcome::kAgrees;
    }
    log.warn(
        "Storage start-up: row did not describe its object file (blob_id: {0}, object_key: {1}, "
        "size: {2}, file_size: {3}); it does now",
        row.id, row.key, row.size, file.size);
    return Outcome::kCorrected;
}

// Why the rows whose files are absent must not go at once; empty when they may.
std::string TooMany(const std::vector<ReadyRow>& rows, const std::vector<const ReadyRow*>& absent) {
    if (absent.size() > kHandful) {
        return std::to_string(absent.size()) + " rows would go at once (more than " +
               std::to_string(kHandful) + ")";
    }
    std::unordered_map<std::string, std::size_t> perFolder, absentPerFolder;
    for (const ReadyRow& row : rows) ++perFolder[FolderOf(row.key)];
    for (const ReadyRow* row : absent) ++absentPerFolder[FolderOf(row->key)];
    for (const auto& [folder, count] : absentPerFolder) {
        if (count == perFolder[folder]) return "every row of the folder " + folder + " would go";
    }
    return {};
}

}  // namespace

void ContentService::ReconcileReadyRows(db::connection& conn, StartupGate& gate) {
    std::vector<ReadyRow> rows;
    {
        db::query q(conn);
        q.prepare("select id, object_key, size, coalesce(etag, '') from blobs where state = 1");
        while (q.step()) {
            rows.push_back({q.get_string(0), q.get_string(1), q.get_int64(2), q.get_string(3)});
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("Storage start-up could not read its ready rows (db: {0}): {1}",
                          storageDbPath_, r.message());
            return;
        }
    }
    // A database that cannot speak for the files corrects and removes nothing.
    if (!gate.Permits(Evidence::kFileAbsent)) return;
    std::size_t corrected = 0, kept = 0, removed = 0;
    std::vector<const ReadyRow*> absent;
    for (const ReadyRow& row : rows) {
        switch (Reconcile(*store_, conn, row, *error_)) {
            case Outcome::kAgrees:
                break;
            case Outcome::kCorrected:
                ++corrected;
                break;
            case Outcome::kAbsent:
                absent.push_back(&row);
                break;
            case Outcome::kKept:
                ++kept;
                break;
        }
    }
    if (const std::string why = TooMany(rows, absent); !why.empty()) {
        error_->error(
            "Storage start-up kept every row whose object file is absent (rows: {0}): {1}, and a "
            "volume not mounted, a folder put back in part or another folder in the store's "
            "place looks the same. Put the files back, or remove the rows by hand (db: {2})",
            absent.size(), why, storageDbPath_);
        gate.Hold(Evidence::kFileAbsent, why);
    }
    for (const ReadyRow* row : absent) {
        if (gate.Pass(
                Evidence::kFileAbsent, "a row (blob_id: " + row->id + ")",
                [&](std::string& failure) { return RemoveRow(conn, *row, *error_, failure); })) {
            ++removed;
        } else {
            ++kept;
        }
    }
    if (removed + corrected + kept != 0) {
        system_->info(
            "Storage start-up reconciled the rows with their files (removed: {0}, corrected: {1}, "
            "kept: {2}, db: {3})",
            removed, corrected, kept, storageDbPath_);
    }
}

}  // namespace Processor
