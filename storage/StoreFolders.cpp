// The object store's folders: the marker each guarded folder carries from the moment the store
// makes it, and the start-up's listings, sweeps and moves below the folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/FSHelpers.h"
#include "common/FileHandle.h"
#include "common/Random.h"
#include "storage/Store.h"

namespace Storage {
namespace fs = std::filesystem;
namespace {

// Decides whether a top-level folder of the store can be trusted by looking on disk for the folder
// and its marker file, and gates work below it on the answer. StateOf does the looking and
// remembers nothing, so a change on disk shows at the next call. Reachable turns the state into a
// yes or no for a single path and can create a missing guarded folder on the way. Listings, sweeps
// and set-asides use the stricter Unproven and leave a guarded folder alone unless its marker was
// seen.
constexpr std::string_view kMarkerText =
    "This folder holds objects of the Meridvolta Server store; the server made it and wrote this "
    "file. A folder of the store without this file is taken for a volume that is not mounted.\n";

// Returns false in every case, so a caller can report and leave in one statement; a null `error`
// just drops the text.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Writes the marker into the folder at `folder` (a new file, synced); false with errno set.
bool WriteMarker(const std::string& folder) {
    const std::string path = folder + "/" + std::string(kFolderMarker);
    Common::FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.IsOpen()) return false;
    const std::string_view text = kMarkerText;
    // A short write counts as a failure. The order is write, sync, close, and a failed step skips
    // the later ones.
    if (::write(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(file.Get()) != 0 || !file.Close()) {
        // The unlink may change errno, which the callers turn into their error text. The partial
        // file has to go because StateOf checks only that a marker exists, not what it holds.
        const int code = errno;
        ::unlink(path.c_str());
        errno = code;
        return false;
    }
    return true;
}

// Moves each file to the same path below `base` as below `root`, making the folders it needs.
void MoveAside(const std::string& root, const std::string& base,
               const std::vector<std::string>& files, SweepCount& count) {
    for (const std::string& path : files) {
        // With root "/s" and base "/s/old", "/s/a/b" becomes "/s/old/a/b". The relative path is
        // worked out from the text alone, without looking at the disk.
        const std::string target =
            (fs::path(base) / fs::path(path).lexically_relative(root)).string();
        std::string reason;
        // The rename needs its target's parent to exist, so the folders come first. A failure is
        // counted and the loop goes on to the next file.
        if (Common::MakeFolders(fs::path(target).parent_path().string(), reason) &&
            ::rename(path.c_str(), target.c_str()) == 0) {
            ++count.set_aside;
        } else {
            ++count.failed_moves;
        }
    }
}

// The name of a folder staged for the guarded folder `folder` (in the root, never an object's).
std::string StagedFolderName(std::string_view folder) {
    return "." + std::string(folder) + std::string(kStagedMark);
}

}  // namespace

FolderState Store::StateOf(std::string_view folder) const {
    // Unknown rather than missing, so an unopened store never leads Reachable to create a folder.
    if (!open_ || folder.empty()) return FolderState::kUnknown;
    const std::string top = config_.root + "/" + std::string(folder);
    struct stat st {};
    if (::stat(top.c_str(), &st) != 0) {
        // Only these two errors prove absence. Another one, such as a refused permission, says
        // nothing about whether the folder is there.
        return errno == ENOENT || errno == ENOTDIR ? FolderState::kMissing : FolderState::kUnknown;
    }
    // Something other than a folder where the folder belongs: no folder of the store is there.
    if (!S_ISDIR(st.st_mode)) return FolderState::kMissing;
    const std::string marker = top + "/" + std::string(kFolderMarker);
    if (::stat(marker.c_str(), &st) == 0) return FolderState::kMarked;
    return errno == ENOENT ? FolderState::kUnmarked : FolderState::kUnknown;
}

bool Store::MarkFolder(std::string_view folder, std::string* error) const {
    // Marked, missing and unknown folders are all refused, so an existing marker is never
    // truncated and rewritten.
    if (StateOf(folder) != FolderState::kUnmarked) return Fail(error, "Folder is not unmarked");
    if (!WriteMarker(config_.root + "/" + std::string(folder))) {
        return Fail(error, std::string("Can't write the folder marker: ") + std::strerror(errno));
    }
    return true;
}

std::string_view Store::GuardedFolderOf(const std::string& path) const {
    const std::string& root = config_.root;
    // The separator test keeps "/sx/a" from passing as a path below root "/s".
    if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') {
        return {};
    }
    const std::string_view below = std::string_view(path).substr(root.size() + 1);
    const std::size_t slash = below.find('/');
    if (slash == std::string_view::npos) return {};  // the folder itself holds no object
    const std::string_view folder = below.substr(0, slash);
    // For root "/s" and path "/s/a/b" this is "a", if that folder is guarded or expected. The view
    // points into `path`, so it must not outlive that string.
    return Guarded(folder) || Expected(folder) ? folder : std::string_view();
}

bool Store::Guarded(std::string_view folder) const {
    return !folder.empty() && std::find(guarded_.begin(), guarded_.end(), folder) != guarded_.end();
}

bool Store::Unproven(std::string_view folder) const {
    // An unknown state counts as unproven here, although Reachable lets it through. A folder that
    // is not guarded is never unproven.
    return Guarded(folder) && StateOf(folder) != FolderState::kMarked;
}

bool Store::Expected(std::string_view folder) const {
    return std::find(expected_.begin(), expected_.end(), folder) != expected_.end();
}

bool Store::Reachable(const std::string& path, bool making, std::string* error) const {
    const std::string_view folder = GuardedFolderOf(path);
    if (folder.empty()) return true;
    const bool guarded = Guarded(folder);
    switch (StateOf(folder)) {
        case FolderState::kMarked:
        case FolderState::kUnknown:  // the operation meets the fault itself
            return true;
        case FolderState::kUnmarked:
            return guarded ? Fail(error, std::string(kUnavailable)) : true;
        case FolderState::kMissing:
            // An expected folder is not created even for a write; a new one would stand in for the
            // folder that should be there.
            if (Expected(folder)) return Fail(error, std::string(kUnavailable));
            // A read passes and finds nothing by itself; only a write makes the folder.
            return !(making && guarded) || MakeGuardedFolder(folder, error);
    }
    return true;
}

bool Store::MakeGuardedFolder(std::string_view folder, std::string* error) const {
    const std::string top = config_.root + "/" + std::string(folder);
    // Staging inside the root keeps the rename within one directory, and the random suffix keeps
    // concurrent makers apart.
    const std::string staged = config_.root + "/" + StagedFolderName(folder) + Common::RandomHex(8);
    if (::mkdir(staged.c_str(), 0700) != 0) {
        return Fail(error, std::string("Can't create object directory: ") + std::strerror(errno));
    }
    // The folder appears with its marker or not at all: a reader never meets it unmarked.
    const bool marked = WriteMarker(staged);
    const int code = errno;
    // Renaming onto a folder that has contents fails, so one already holding a marker or objects
    // is not replaced.
    if (marked && ::rename(staged.c_str(), top.c_str()) == 0) return true;
    ::unlink((staged + "/" + std::string(kFolderMarker)).c_str());
    ::rmdir(staged.c_str());
    if (!marked) {
        return Fail(error, std::string("Can't create object directory: ") + std::strerror(code));
    }
    // Made meanwhile by another write: as good as ours when it carries the marker.
    if (StateOf(folder) == FolderState::kMarked) return true;
    return Fail(error, std::string(kUnavailable));
}

bool Store::SetAside(std::string_view key, std::string_view aside, std::string* error) const {
    std::string path, base;
    if (!ResolvePath(key, path, error) || !ResolvePath(aside, base, error)) return false;
    if (Unproven(GuardedFolderOf(path))) return Fail(error, std::string(kUnavailable));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Fail(error, "Object not found");
    }
    std::vector<std::string> files{path};
    // The side file is optional; when present it moves along with its object.
    if (::stat((path + std::string(kMetaSuffix)).c_str(), &st) == 0) {
        files.push_back(path + std::string(kMetaSuffix));
    }
    SweepCount count;
    MoveAside(config_.root, base, files, count);
    if (count.failed_moves != 0) {
        return Fail(error, std::string("Can't set the object aside: ") + std::strerror(errno));
    }
    return true;
}

std::vector<ListedFile> Store::ListFolder(std::string_view folder) const {
    std::vector<ListedFile> files;
    std::string top;
    // An unresolvable name gives an empty list, the same as an empty folder.
    if (!ResolvePath(folder, top, nullptr)) return files;
    // A guarded folder that is not marked holds nothing of the store's.
    if (Unproven(folder)) return files;
    std::error_code ec;
    if (!fs::is_directory(top, ec)) return files;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        if (name.find(kStagedMark) != std::string::npos || name.ends_with(kMetaSuffix)) continue;
        // Only the marker at the top is skipped; a file of that name deeper down is listed.
        if (it.depth() == 0 && name == kFolderMarker) continue;
        struct stat st {};
        const std::string path = it->path().string();
        if (::stat(path.c_str(), &st) != 0) continue;
        files.push_back({path, static_cast<int64_t>(st.st_mtim.tv_sec)});
    }
    return files;
}

SweepCount Store::SweepFolder(std::string_view folder,
                              const std::function<FileFate(const std::string& path)>& fate,
                              std::string_view aside) const {
    SweepCount count;
    std::string top;
    if (!ResolvePath(folder, top, nullptr)) return count;
    if (Unproven(folder)) return count;
    std::error_code ec;
    if (!fs::is_directory(top, ec)) return count;
    // Paths are collected first and acted on after the walk, so the iterator never crosses a tree
    // this sweep is changing.
    std::vector<std::string> doomed, moved;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && name == kFolderMarker) continue;
        const auto listOf = [&](FileFate f) {
            // Any other fate gives null, which leaves the file where it is.
            return f == FileFate::kRemove ? &doomed : f == FileFate::kSetAside ? &moved : nullptr;
        };
        // A staged file (or its side file) is asked about by its own path.
        if (name.find(kStagedMark) != std::string::npos) {
            if (auto* into = listOf(fate(path))) into->push_back(path);
            continue;
        }
        if (name.ends_with(kMetaSuffix)) {
            // A side file goes with its object; one whose object is gone, as that object would.
            const std::string object = path.substr(0, path.size() - kMetaSuffix.size());
            // A living object takes its side file along on its own turn. If the check itself
            // fails, the side file stays.
            if (fs::exists(object, ec) || ec) continue;
            if (auto* into = listOf(fate(object))) into->push_back(path);
            continue;
        }
        auto* into = listOf(fate(path));
        if (!into) continue;
        into->push_back(path);
        // The pair shares one fate but counts as two files in the totals.
        if (fs::exists(path + std::string(kMetaSuffix), ec)) {
            into->push_back(path + std::string(kMetaSuffix));
        }
    }
    for (const std::string& path : doomed) {
        // A file that has already vanished also returns false here and counts as a failed removal.
        if (fs::remove(path, ec)) {
            ++count.removed;
        } else {
            ++count.failed_removals;
        }
    }
    // `aside` is resolved only when something is to move, so a sweep that only removes does not
    // need a valid one.
    if (moved.empty()) return count;
    std::string base;
    if (!ResolvePath(aside, base, nullptr)) {
        // Without a target nothing is moved, and each collected file counts as failed; the
        // removals above stand.
        count.failed_moves += moved.size();
        return count;
    }
    MoveAside(config_.root, base, moved, count);
    return count;
}

}  // namespace Storage
