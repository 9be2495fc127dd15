// Stored content: the opening, and the start-up clean-up, the one step that removes anything at
// start. Every removal it makes passes the one gate (StartupGate) with the evidence it relies
// on. Files are deleted only when a write staged them and never published them; any other file
// that no row names is set aside, never deleted. Nothing that needs storage.db is judged when
// it cannot speak for the files (made at this start, or older than they are: a restore from an
// older copy), nothing that needs the history when it cannot speak for what messages link, and
// nothing below a folder that does not carry the marker the server wrote into it.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/content/ContentCommon.h"
#include "processor/content/ContentRows.h"
#include "processor/content/ContentService.h"
#include "processor/content/StartupGate.h"
#include "storage/Store.h"

namespace Processor {
namespace {

using ContentCommon::Now;

// The folders of the root that hold the service's objects (BlobKey, ChosenObjectKey).
constexpr std::array<std::string_view, 2> kObjectFolders{"blobs", "objects"};
// The folder of the root that what a start sets aside is moved into, one folder per start.
constexpr std::string_view kSetAside = "set-aside";
// What separates an id from the mark of one of its versions in a version's file name.
constexpr char kVersionMark = '@';
using ContentCommon::kHistoryMadeAtKey;
using ContentCommon::kNewestFileSeenKey;
using ContentCommon::kStartCountKey;
using ContentRows::DeleteObjectRows;
using ContentRows::MetaNumber;
using ContentRows::SetMetaNumber;

struct Row {
    std::string id;
    std::string key;
    int64_t state = 0;
};

// The rows by the file path of their key, and by id.
struct Rows {
    std::unordered_map<std::string, const Row*> by_path;
    std::unordered_map<std::string, const Row*> by_id;
    std::vector<Row> all;
};

// Every row of `blobs`; false when they could not all be read.
bool ReadRows(const Storage::Store& store, db::connection& conn, Rows& rows) {
    db::query q(conn);
    q.prepare("select id, object_key, state from blobs");
    while (q.step()) rows.all.push_back({q.get_string(0), q.get_string(1), q.get_int64(2)});
    if (!q.finish()) return false;
    std::string path;
    for (const Row& row : rows.all) {
        if (store.ResolvePath(row.key, path, nullptr)) rows.by_path.emplace(path, &row);
        rows.by_id.emplace(row.id, &row);
    }
    return true;
}

// The id of an object stored under a chosen id, when the file at path is one of its versions
// (a file directly below "objects" whose name holds the version mark); empty otherwise.
std::string VersionOf(const std::string& root, const std::string& path) {
    const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(root);
    auto part = relative.begin();
    if (part == relative.end() || part->string() != "objects") return {};
    if (++part == relative.end()) return {};
    const std::string name = part->string();
    if (++part != relative.end()) return {};
    const std::size_t mark = name.rfind(kVersionMark);
    return mark == std::string::npos || mark == 0 ? std::string() : name.substr(0, mark);
}

// What a file no row names is: a version of a known object that its row does not name (a
// rewrite killed before its row was switched, or a version written after the copy of the
// database that is in place), a sign that the database is older than the files, or neither.
enum class Unnamed { kOtherVersion, kNewerThanRows, kOther };

Unnamed Classify(const Storage::Store& store, const Rows& rows, const std::string& path) {
    const std::string id = VersionOf(store.GetConfig().root, path);
    if (id.empty()) return Unnamed::kOther;
    const auto it = rows.by_id.find(id);
    if (it == rows.by_id.end()) return Unnamed::kOther;
    const Row& row = *it->second;
    // A claim names no version of its own: the version is its killed first write.
    if (row.state != 1) return Unnamed::kOtherVersion;
    Storage::Meta meta;
    switch (store.Look(row.key, meta, nullptr)) {
        case Storage::Presence::kFile:
            return Unnamed::kOtherVersion;
        case Storage::Presence::kAbsent:
            return Unnamed::kNewerThanRows;  // the row names a version that was replaced since
        default:
            return Unnamed::kOther;
    }
}

// The condition on `blobs` (alias b) of the rows that have a file of theirs in the folder bound
// as its name plus "/" (and its length): a stored object or an unfinished upload; a claim has
// none.
constexpr std::string_view kRowsWithFilesIn =
    "substr(b.object_key, 1, ?) = ? and (b.state = 1 or exists (select 1 from blob_uploads u "
    "where u.blob_id = b.id))";

// The folders of objects that rows expect. A store not mounted then refuses writes instead of
// making them again.
std::vector<std::string> ExpectedFolders(db::connection& conn) {
    std::vector<std::string> expected;
    for (const std::string_view folder : kObjectFolders) {
        const auto any = db::scalar<int64_t>(
            conn,
            "select exists (select 1 from blobs b where " + std::string(kRowsWithFilesIn) + ")",
            static_cast<int64_t>(folder.size() + 1), std::string(folder) + "/");
        // Unreadable rows may expect it too.
        if (!any || !any.has_value() || *any != 0) expected.emplace_back(folder);
    }
    return expected;
}

// Whether any file that rows expect in the folder is there (looked at directly: the folder is
// not yet the store's).
bool HoldsFilesOfRows(const Storage::Store& store, db::connection& conn, std::string_view folder) {
    db::query q(conn);
    q.prepare("select b.object_key from blobs b where " + std::string(kRowsWithFilesIn));
    db::bind(q, static_cast<int64_t>(folder.size() + 1), std::string(folder) + "/");
    std::string path;
    struct stat st {};
    while (q.step()) {
        if (store.ResolvePath(q.get_string(0), path, nullptr) && ::stat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            return true;
        }
    }
    return false;
}

bool IsEmptyFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_empty(path, ec) && !ec;
}

std::string StartTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::vector<Storage::ListedFile> ListObjects(const Storage::Store& store) {
    std::vector<Storage::ListedFile> files;
    for (const std::string_view folder : kObjectFolders) {
        std::vector<Storage::ListedFile> listed = store.ListFolder(folder);
        files.insert(files.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    }
    return files;
}

}  // namespace

bool ContentService::Open(const StartFacts& facts) {
    if (!EnsureDatabase()) return false;
    CleanUpAtStart(facts);
    return true;
}

void ContentService::CleanUpAtStart(const StartFacts& facts) {
    if (!store_ || !store_->IsOpen() || storageDbPath_.empty()) return;
    const ContentLimits limits = Limits();
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    const int64_t start = CountStart(conn, facts.history_made);
    PrepareFolders(conn);
    StartupGate gate(std::string(kSetAside) + "/" + StartTime(), *system_, *error_);
    std::string why;
    const bool storage = StorageSpeaks(conn, why);
    gate.StorageSpeaks(storage, why);
    // Every evidence that needs the history needs storage.db too, which the gate asks first.
    const bool history = storage && HistorySpeaks(conn, facts, start, why);
    gate.HistorySpeaks(history, why);
    RemoveUnfinishedUploads(conn, gate, limits);
    SweepLinkedObjects(conn, gate, limits);
    ReconcileReadyRows(conn, gate);
    SweepUnnamedFiles(conn, gate);
    DropDeadClaims(conn, gate);
    gate.Report();
    TellSetAside(gate.Aside());
    if (storage) RecordFilesSeen(conn);
}

int64_t ContentService::CountStart(db::connection& conn, bool historyMade) {
    db::transaction tx(conn);
    db::result r = tx.start();
    int64_t start = 0;
    if (r) {
        const auto before = MetaNumber(conn, kStartCountKey);
        r = before.status();
        start = (before.has_value() ? *before : 0) + 1;
    }
    if (r) r = SetMetaNumber(conn, kStartCountKey, start);
    if (r && historyMade) r = SetMetaNumber(conn, kHistoryMadeAtKey, start);
    if (r) r = tx.commit();
    if (!r) {
        error_->error("Storage start-up could not count this start (db: {0}): {1}", storageDbPath_,
                      r.message());
        return 0;
    }
    return start;
}

void ContentService::PrepareFolders(db::connection& conn) {
    store_->GuardFolders({kObjectFolders.begin(), kObjectFolders.end()});
    const std::vector<std::string> expected = ExpectedFolders(conn);
    store_->ExpectFolders(expected);
    const std::string& root = store_->GetConfig().root;
    for (const std::string_view folder : kObjectFolders) {
        if (store_->StateOf(folder) != Storage::FolderState::kUnmarked) continue;
        const std::string path = root + "/" + std::string(folder);
        const bool rowsExpect =
            std::find(expected.begin(), expected.end(), folder) != expected.end();
        // A folder an earlier version made: its rows' files are there, or (no row expecting
        // any) what that version made in it. An empty mount point holds neither.
        if (rowsExpect ? HoldsFilesOfRows(*store_, conn, folder) : !IsEmptyFolder(path)) {
            std::string message;
            if (store_->MarkFolder(folder, &message)) {
                system_->info(
                    "Storage start-up marked the object folder {0} as the store's (an "
                    "earlier version made it)",
                    path);
                continue;
            }
            error_->error("Storage start-up could not mark the object folder {0}: {1}", path,
                          message);
            continue;
        }
        error_->error(
            "Storage start-up: object folder {0} has no marker and {1}: taken for a volume that "
            "is not mounted, so its rows are kept and reads and writes below it answer 503. "
            "Mount the volume{2}",
            path, rowsExpect ? "none of its rows' files" : "is empty",
            rowsExpect ? "" : ", or remove the empty folder to have the server make it anew");
    }
}

bool ContentService::StorageSpeaks(db::connection& conn, std::string& why) {
    const std::vector<Storage::ListedFile> files = ListObjects(*store_);
    const std::string& root = store_->GetConfig().root;
    if (madeAtStart_) {
        why = "was made at this start";
        if (!files.empty()) {
            error_->warn(
                "Storage start-up clean-up skipped: the storage database was made at this start "
                "and names none of the object files (files: {0}, db: {1}, root: {2})",
                files.size(), storageDbPath_, root);
        }
        return false;
    }
    Rows rows;
    const auto seen = MetaNumber(conn, kNewestFileSeenKey);
    if (!ReadRows(*store_, conn, rows) || !seen) {
        why = "could not be read";
        error_->error("Storage start-up clean-up skipped: its rows could not be read (db: {0})",
                      storageDbPath_);
        return false;
    }
    // Files are judged against files: the newest the last clean-up saw (kept with the rows, so
    // an older copy of the database carries an older one), else the newest that a row names.
    int64_t newest = INT64_MIN;
    if (seen.has_value()) {
        newest = *seen;
    } else {
        for (const Storage::ListedFile& file : files) {
            if (rows.by_path.contains(file.path)) newest = std::max(newest, file.mtime);
        }
    }
    // The database is older than the files when a file that no row names was written after
    // that (another version of a known object aside: a rewrite killed before its row was
    // switched leaves one), or when a row names a version of an object that another version
    // replaced since.
    std::size_t newer = 0;
    for (const Storage::ListedFile& file : files) {
        if (rows.by_path.contains(file.path)) continue;
        const Unnamed kind = Classify(*store_, rows, file.path);
        if (kind == Unnamed::kNewerThanRows || (kind == Unnamed::kOther && file.mtime > newest)) {
            ++newer;
        }
    }
    if (newer != 0) {
        why = "may be an older copy than the files";
        error_->warn(
            "Storage start-up clean-up skipped: object files are newer than the storage "
            "database, which may be an older copy (files: {0}, db: {1}, root: {2})",
            newer, storageDbPath_, root);
        return false;
    }
    return true;
}

void ContentService::RecordFilesSeen(db::connection& conn) {
    int64_t newest = 0;
    for (const Storage::ListedFile& file : ListObjects(*store_)) {
        newest = std::max(newest, file.mtime);
    }
    if (const db::result r = SetMetaNumber(conn, kNewestFileSeenKey, newest); !r) {
        error_->error("Storage start-up could not keep the time of the newest file (db: {0}): {1}",
                      storageDbPath_, r.message());
    }
}

bool ContentService::RemoveObject(db::connection& conn, const std::string& id,
                                  const std::string& key, std::string& failure) {
    // The file first: rows never name a file that is gone, and a file that stays keeps its rows
    // for the next start.
    if (!store_->Remove(key, &failure)) return false;
    const db::result r = DeleteObjectRows(conn, id);
    if (!r) failure = "its file is gone, its rows stay: " + r.message();
    return static_cast<bool>(r);
}

bool ContentService::SetObjectAside(db::connection& conn, const std::string& id,
                                    const std::string& key, const std::string& aside,
                                    std::string& failure) {
    if (!store_->SetAside(key, aside, &failure)) return false;
    const db::result r = DeleteObjectRows(conn, id);
    if (!r) failure = "its file is set aside, its rows stay: " + r.message();
    return static_cast<bool>(r);
}

void ContentService::RemoveUnfinishedUploads(db::connection& conn, StartupGate& gate,
                                             const ContentLimits& limits) {
    const int64_t pendingLimit = Now() - static_cast<int64_t>(limits.pending_upload_ttl_sec);
    std::vector<StoredObject> pending;
    // Unfinished past the lifetime (a claim of a new id too), or cancelled while running.
    if (const db::result r = ReadObjects(
            conn,
            "select distinct b.id, b.object_key from blobs b left join blob_uploads u on "
            "u.blob_id = b.id where ((b.state = 0 or u.state = 0) and coalesce(u.updated_at, "
            "b.updated_at, b.created_at) < ?) or u.state = 2",
            pendingLimit, pending);
        !r) {
        error_->error("Storage start-up could not read the unfinished uploads (db: {0}): {1}",
                      storageDbPath_, r.message());
        return;
    }
    for (const StoredObject& c : pending) {
        gate.Pass(Evidence::kUnfinishedUpload, "an unfinished upload (blob_id: " + c.id + ")",
                  [&](std::string& failure) { return RemoveObject(conn, c.id, c.key, failure); });
    }
}

void ContentService::SweepUnnamedFiles(db::connection& conn, StartupGate& gate) {
    Rows rows;
    // Without the full list of rows nothing is known to be unnamed.
    const bool named = ReadRows(*store_, conn, rows);
    if (!named) {
        error_->error("Storage start-up could not read the object keys (db: {0})", storageDbPath_);
    }
    const auto fate = [&](const std::string& path) {
        if (std::filesystem::path(path).filename().string().find(Storage::kStagedMark) !=
            std::string::npos) {
            return gate.Ask(Evidence::kStagedWrite) ? Storage::FileFate::kRemove
                                                    : Storage::FileFate::kKeep;
        }
        if (!named || rows.by_path.contains(path)) return Storage::FileFate::kKeep;
        return gate.Ask(Evidence::kUnnamedFile) ? Storage::FileFate::kSetAside
                                                : Storage::FileFate::kKeep;
    };
    // Only the folders the service writes its objects into: the root may hold other files.
    Storage::SweepCount count;
    for (const std::string_view folder : kObjectFolders) {
        const Storage::SweepCount done = store_->SweepFolder(folder, fate, gate.Aside());
        count.removed += done.removed;
        count.set_aside += done.set_aside;
        count.failed_removals += done.failed_removals;
        count.failed_moves += done.failed_moves;
    }
    gate.Tally(Evidence::kStagedWrite, count.removed, count.failed_removals);
    gate.Tally(Evidence::kUnnamedFile, count.set_aside, count.failed_moves);
    if (count.set_aside != 0) {
        error_->warn(
            "Storage start-up set aside files no row names (files: {0}, folder: {1}/{2}); move "
            "them back to restore them",
            count.set_aside, store_->GetConfig().root, gate.Aside());
    }
}

void ContentService::TellSetAside(const std::string& aside) const {
    const std::string folder = store_->GetConfig().root + "/" + aside;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code unreadable;  // a file that cannot be read counts for nothing
        if (!it->is_regular_file(unreadable)) continue;
        ++files;
        const std::uintmax_t size = it->file_size(unreadable);
        if (!unreadable) bytes += size;
    }
    if (files == 0) return;
    // The operator must hear of a new folder of kept files at every log level, and how much
    // room it takes.
    system_->critical(
        "Storage start-up set files aside (files: {0}, bytes: {1}, folder: {2}); move them back "
        "to restore them, or remove the folder",
        files, bytes, folder);
}

void ContentService::DropDeadClaims(db::connection& conn, StartupGate& gate) {
    std::vector<StoredObject> claims;
    if (!ReadObjects(conn,
                     "select id, object_key from blobs b where state = 0 and not exists (select 1 "
                     "from blob_uploads u where u.blob_id = b.id)",
                     std::nullopt, claims)) {
        return;
    }
    for (const StoredObject& claim : claims) {
        // A file at its key, or one the store could not look at, keeps it.
        Storage::Meta meta;
        const Storage::Presence presence = store_->Look(claim.key, meta, nullptr);
        if (presence != Storage::Presence::kAbsent &&
            presence != Storage::Presence::kMissingFolder) {
            continue;
        }
        gate.Pass(Evidence::kDeadClaim, "a claim (blob_id: " + claim.id + ")",
                  [&](std::string& failure) {
                      const db::result r = db::exec(
                          conn,
                          "delete from blobs where id = ? and state = 0 and not exists (select 1 "
                          "from blob_uploads where blob_id = ?)",
                          claim.id, claim.id);
                      if (!r) failure = r.message();
                      return static_cast<bool>(r);
                  });
    }
}

}  // namespace Processor
