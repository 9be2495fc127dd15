// Stored content: what the start-up clean-up may do to the files of the store. Files are
// removed only when they are known to be what a killed write leaves; any other file that no row
// names is set aside, never deleted. Nothing is cleaned up when the database cannot speak for
// the files: made at this start (a volume not mounted, a path typo), or older than they are (a
// restore from an older copy).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/content/ContentService.h"
#include "storage/Store.h"

namespace Processor {
namespace {

// The folders of the root that hold the service's objects (BlobKey, ChosenObjectKey).
constexpr std::array<std::string_view, 2> kObjectFolders{"blobs", "objects"};
// The folder of the root that files no row names are moved into, one folder per start.
constexpr std::string_view kSetAside = "set-aside";
// The seconds by which a file may be newer than the row written for it (a row stamped before
// its file was made).
constexpr int64_t kClockSlackSec = 2;
// What separates an id from the mark of one of its versions in a version's file name.
constexpr char kVersionMark = '@';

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

// What a file no row names is: what a killed write of a known object left, a sign that the
// database is older than the files, or neither.
enum class Unnamed { kLeftover, kNewerThanRows, kOther };

Unnamed Classify(const Storage::Store& store, const Rows& rows, const std::string& path) {
    const std::string id = VersionOf(store.GetConfig().root, path);
    if (id.empty()) return Unnamed::kOther;
    const auto it = rows.by_id.find(id);
    if (it == rows.by_id.end()) return Unnamed::kOther;
    const Row& row = *it->second;
    // A claim names no version of its own: the version is its killed first write.
    if (row.state != 1) return Unnamed::kLeftover;
    Storage::Meta meta;
    switch (store.Look(row.key, meta, nullptr)) {
        case Storage::Presence::kFile:
            return Unnamed::kLeftover;  // a rewrite killed before its row was switched
        case Storage::Presence::kAbsent:
            return Unnamed::kNewerThanRows;  // the row names a version that was replaced since
        default:
            return Unnamed::kOther;
    }
}

// The folders of objects that rows expect (with a file of theirs in it: a stored object or an
// unfinished upload; a claim has none). A store not mounted then refuses writes instead of
// making them again.
std::vector<std::string> ExpectedFolders(db::connection& conn) {
    std::vector<std::string> expected;
    for (const std::string_view folder : kObjectFolders) {
        const auto any = db::scalar<int64_t>(
            conn,
            "select exists (select 1 from blobs b where substr(b.object_key, 1, ?) = ? and "
            "(b.state = 1 or exists (select 1 from blob_uploads u where u.blob_id = b.id)))",
            static_cast<int64_t>(folder.size() + 1), std::string(folder) + "/");
        // Unreadable rows may expect it too.
        if (!any || !any.has_value() || *any != 0) expected.emplace_back(folder);
    }
    return expected;
}

std::string StartTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

bool ContentService::MayCleanUp(db::connection& conn) {
    store_->ExpectFolders(ExpectedFolders(conn));

    std::vector<Storage::ListedFile> files;
    for (const std::string_view folder : kObjectFolders) {
        std::vector<Storage::ListedFile> listed = store_->ListFolder(folder);
        files.insert(files.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    }
    if (madeAtStart_) {
        if (!files.empty()) {
            error_->warn(
                "Storage clean-up skipped: the storage database was made at this start and "
                "names none of the object files (files: {0}, db: {1}, root: {2})",
                files.size(), storageDbPath_, store_->GetConfig().root);
        }
        return false;
    }
    Rows rows;
    const auto newest = db::scalar<int64_t>(
        conn,
        "select max(coalesce((select max(max(created_at, updated_at)) from blobs), 0), "
        "coalesce((select max(updated_at) from blob_uploads), 0))");
    if (!ReadRows(*store_, conn, rows) || !newest || !newest.has_value()) {
        error_->error("Storage clean-up skipped: its rows could not be read (db: {0})",
                      storageDbPath_);
        return false;
    }
    // The database is older than the files when a file was written after its last change (a
    // killed write's leftover aside), or when a row names a version of an object that another
    // version replaced since.
    std::size_t newer = 0;
    for (const Storage::ListedFile& file : files) {
        const bool named = rows.by_path.contains(file.path);
        const Unnamed kind = named ? Unnamed::kOther : Classify(*store_, rows, file.path);
        if (kind == Unnamed::kNewerThanRows ||
            (kind != Unnamed::kLeftover && file.mtime > *newest + kClockSlackSec)) {
            ++newer;
        }
    }
    if (newer != 0) {
        error_->warn(
            "Storage clean-up skipped: object files are newer than the storage database, which "
            "may be an older copy (files: {0}, db: {1}, root: {2})",
            newer, storageDbPath_, store_->GetConfig().root);
        return false;
    }
    return true;
}

void ContentService::SweepUnnamedFiles(db::connection& conn) {
    Rows rows;
    // Without the full list of rows nothing is known to be unnamed.
    if (!ReadRows(*store_, conn, rows)) {
        error_->error("Storage GC could not read the object keys (db: {0})", storageDbPath_);
        return;
    }
    const auto fate = [&](const std::string& path) {
        if (rows.by_path.contains(path)) return Storage::FileFate::kKeep;
        return Classify(*store_, rows, path) == Unnamed::kLeftover ? Storage::FileFate::kRemove
                                                                   : Storage::FileFate::kSetAside;
    };
    // Only the folders the service writes its objects into: the root may hold other files.
    const std::string aside = std::string(kSetAside) + "/" + StartTime();
    Storage::SweepCount count;
    for (const std::string_view folder : kObjectFolders) {
        const Storage::SweepCount done = store_->SweepFolder(folder, fate, aside);
        count.removed += done.removed;
        count.set_aside += done.set_aside;
        count.failed += done.failed;
    }
    const std::string& root = store_->GetConfig().root;
    if (count.removed != 0) {
        system_->info("Storage GC removed files no row names (files: {0}, root: {1})",
                      count.removed, root);
    }
    if (count.set_aside != 0) {
        // The operator must hear of a new folder of kept files at every log level, and how much
        // room it takes.
        std::uint64_t bytes = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root + "/" + aside, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code unreadable;  // a file that cannot be read counts for nothing
            const std::uintmax_t size = it->file_size(unreadable);
            if (!unreadable) bytes += size;
        }
        system_->critical(
            "Storage files no row names were set aside (files: {0}, bytes: {1}, folder: {2}/{3}); "
            "move them back to restore them, or remove the folder",
            count.set_aside, bytes, root, aside);
    }
    if (count.failed != 0) {
        error_->error(
            "Storage GC left files it could not remove or set aside (files: {0}, root: "
            "{1})",
            count.failed, root);
    }
}

void ContentService::DropDeadClaims(db::connection& conn) {
    std::vector<Row> claims;
    {
        db::query q(conn);
        q.prepare(
            "select id, object_key from blobs b where state = 0 and not exists (select 1 from "
            "blob_uploads u where u.blob_id = b.id)");
        while (q.step()) claims.push_back({q.get_string(0), q.get_string(1), 0});
        if (!q.finish()) return;
    }
    std::size_t dropped = 0;
    for (const Row& claim : claims) {
        // A claim names no version of its own; a file at its key, or one the store could not
        // look at, keeps it.
        Storage::Meta meta;
        const Storage::Presence presence = store_->Look(claim.key, meta, nullptr);
        if (presence != Storage::Presence::kAbsent &&
            presence != Storage::Presence::kMissingFolder) {
            continue;
        }
        if (const db::result r =
                db::exec(conn,
                         "delete from blobs where id = ? and state = 0 and not exists (select 1 "
                         "from blob_uploads where blob_id = ?)",
                         claim.id, claim.id);
            !r) {
            error_->error("Storage could not drop a claim (blob_id: {0}): {1}", claim.id,
                          r.message());
            continue;
        }
        ++dropped;
    }
    if (dropped != 0) {
        system_->info("Storage claims of writes that never finished were dropped (claims: {0})",
                      dropped);
    }
}

}  // namespace Processor
