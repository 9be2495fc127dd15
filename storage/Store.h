#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileHandle.h"
#include "storage/Config.h"

namespace Storage {

// The failure of an operation on an object whose folder cannot be the store's: missing while
// the store was told to expect it, or there without its marker (a mount point whose volume is
// not mounted). Nothing is made in its place.
inline constexpr std::string_view kUnavailable = "Storage is unavailable";

// The side file of an object is its path with this suffix.
inline constexpr std::string_view kMetaSuffix = ".meta";
// Staged files are the object's path, this mark and random digits; no key may hold the mark in
// its last segment, so that no key names a staged file or its side file.
inline constexpr std::string_view kStagedMark = ".~";

// The file the store writes into each guarded folder when it makes the folder: a folder without
// it is not taken for the store's. No key names it (an id never begins with a dot).
inline constexpr std::string_view kFolderMarker = ".mvstore-folder";

// What a guarded folder of the root is, as far as the store can tell.
enum class FolderState {
    kMarked,    // there, with its marker
    kMissing,   // not there
    kUnmarked,  // there without its marker: not the store's folder, or a mount point whose
                // volume is not mounted
    kUnknown,   // it could not be looked at (no access, an I/O error, not a folder)
};

// What Head reports of an object; Put reads only content_type.
struct Meta {
    std::string content_type;
    uint64_t size = 0;
    std::string etag;   // quotes included
    int64_t mtime = 0;  // whole seconds since the epoch, 0 when unreadable
};

// A byte range of an object; length 0 means up to the end.
struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// New bytes of an object written beside its file: not readable under the key until published.
struct Staged {
    std::string path;    // the staged file
    std::string target;  // the object's file
    Meta meta;           // what Head reports once published; content_type as staged
    bool typed = false;  // a side file was staged with it
};

// What is at an object's key, as far as the store can tell.
enum class Presence {
    kFile,           // a regular file
    kAbsent,         // nothing: the folder it belongs in is there and could be searched
    kMissingFolder,  // the folder it belongs in is missing
    kNotMounted,     // its guarded folder is there without its marker
    kUnknown,        // the store could not look (no access, an I/O error, not a regular file)
};

// What a sweep does with one object file (and its side file).
enum class FileFate { kKeep, kRemove, kSetAside };

// What a sweep did.
struct SweepCount {
    std::size_t removed = 0;
    std::size_t set_aside = 0;
    std::size_t failed_removals = 0;  // files that were to be removed and stayed
    std::size_t failed_moves = 0;     // files that were to be set aside and stayed
};

// An object file as a listing finds it: its path (as ResolvePath gives it) and its mtime.
struct ListedFile {
    std::string path;
    int64_t mtime = 0;
};

// An object opened for reading. The description is the open file's: the bytes read through
// `file` are the ones it describes, whatever replaces the object under its key afterwards.
struct Opened {
    Common::FileHandle file;
    std::string path;  // the object's file, as ResolvePath gives it
    Meta meta;         // content_type only when asked for
};

// The object store: stored objects as files under one root directory, each with a side file
// (its path plus ".meta") that records its content type. The store knows nothing of owners or
// access; callers keep that in the storage database.
//
// Thread safety: Open is called once before any other use; every other operation may be
// called from any number of threads at once and opens and closes its own files. Writes to one
// key are not serialised, but a whole write replaces the object in one step: a reader sees the
// old or the new bytes whole, and a write that fails or is killed leaves the old. Failure is a
// false return with the reason in *error when error is not null; *error is untouched on
// success.
class Store {
public:
    Store() = default;
    explicit Store(Config config) : config_(std::move(config)) {}

    // Makes the store usable: the type must be "fs"; the root is created when missing and
    // replaced by its canonical form.
    bool Open(const Config& config, std::string* error);

    bool IsOpen() const { return open_; }
    // The folders of the root (first segments of keys) that hold the objects, each carrying the
    // marker the store writes when it makes it. Below a guarded folder that is there without its
    // marker every operation fails with kUnavailable and nothing is made; a guarded folder that
    // is missing is made afresh, with its marker, by the first write below it (unless expected,
    // below). A sweep or listing passes over a guarded folder that is not marked. Called before
    // any other thread uses the store.
    void GuardFolders(std::vector<std::string> folders) { guarded_ = std::move(folders); }
    // The guarded folders that must be there (existing rows have files in them): a write below
    // one that is missing is refused with kUnavailable instead of making it again, and a read
    // answers kUnavailable. Called before any other thread uses the store.
    void ExpectFolders(std::vector<std::string> folders) { expected_ = std::move(folders); }
    FolderState StateOf(std::string_view folder) const;
    // Writes the marker into a guarded folder that is there without it: the start-up's
    // adoption of a folder an earlier version made (its rows' files found there).
    bool MarkFolder(std::string_view folder, std::string* error) const;
    const Config& GetConfig() const { return config_; }

    // The absolute file path of a key, without touching the file system. Refuses empty keys,
    // keys holding "..", keys whose last segment names a side file, and keys that would leave
    // the root.
    bool ResolvePath(std::string_view key, std::string& path, std::string* error) const;
    bool FilePath(std::string_view key, std::string& path, std::string* error) const {
        return ResolvePath(key, path, error);
    }
    bool Head(std::string_view key, Meta& meta, std::string* error) const;
    // What is at the key, telling a file known to be absent from one the store could not look
    // at; `meta` (but for the content type) describes the file when there is one, and *error
    // receives the reason when the answer is kUnknown or kMissingFolder.
    Presence Look(std::string_view key, Meta& meta, std::string* error) const;
    // Opens the object for reading and describes it from the open file, so that size, mtime
    // and ETag are those of the bytes it reads; the content type (side file, else the guess
    // from the key) is read only when `withType`. "Object not found" when no regular file is
    // at the key.
    bool OpenObject(std::string_view key, bool withType, Opened& opened, std::string* error) const;
    // Writes the object whole (Stage, then Publish); a non-empty content type rewrites the side
    // file.
    bool Put(std::string_view key, const void* data, std::size_t size, const Meta& meta,
             std::string* error) const;
    // Writes a new object whole under a key that has no file, with its side file when a content
    // type is given; `written` receives what Head reports of it. Never replaces a file: a key
    // whose file exists is refused. A failed write leaves no file.
    bool Create(std::string_view key, const void* data, std::size_t size, const Meta& meta,
                Meta& written, std::string* error) const;
    // Writes new bytes of the object beside its file; the object is unchanged until Publish.
    // A failed write leaves nothing staged.
    bool Stage(std::string_view key, const void* data, std::size_t size, const Meta& meta,
               Staged& staged, std::string* error) const;
    // Makes staged bytes the object in one step (a rename); the old bytes go when their last
    // reader closes them. On failure the staged files are dropped and the old object stays.
    bool Publish(const Staged& staged, std::string* error) const;
    // Drops staged bytes that are not to be published.
    void Discard(const Staged& staged) const;
    // The object files under the folder `folder` of the root: neither staged files, side files
    // nor the marker; nothing for a guarded folder that is not marked.
    std::vector<ListedFile> ListFolder(std::string_view folder) const;
    // Under the folder `folder` of the root: gives every object file the fate `fate` tells
    // (asked with the file's path, as ResolvePath gives it); a side file goes with its object,
    // and one whose object is gone takes the fate of that object's path. A staged file (its
    // name holds kStagedMark), and its side file, are asked about by their own paths. A file set
    // aside is moved below the folder `aside` of the root, at the same path under it as under
    // the root. A guarded folder that is not marked is passed over, and so is the marker. Only
    // for when no write runs (start-up): a staged file of a running write would go.
    SweepCount SweepFolder(std::string_view folder,
                           const std::function<FileFate(const std::string& path)>& fate,
                           std::string_view aside) const;
    // Writes bytes at `offset` of an existing object that holds at least that many (the file
    // is never created here): whatever lies past
    // `offset` (a chunk whose write died before it was counted) is cut off first, and again
    // when this write fails, so the object never keeps bytes its caller did not count.
    bool WriteAt(std::string_view key, uint64_t offset, const void* data, std::size_t size,
                 std::string* error) const;
    bool ReadRange(std::string_view key, Range range, std::vector<uint8_t>& out, Meta* meta,
                   std::string* error) const;
    bool Get(std::string_view key, std::vector<uint8_t>& out, std::string* error) const {
        return ReadRange(key, Range{}, out, nullptr, error);
    }
    // Removes the object and its side file; a key without files succeeds.
    bool Remove(std::string_view key, std::string* error) const;
    // Moves the object and its side file below the folder `aside` of the root, at the same path
    // under it as under the root; a key without a file fails. Only when no write runs
    // (start-up).
    bool SetAside(std::string_view key, std::string_view aside, std::string* error) const;

    // The content type that Head reports for a key without a side file.
    static std::string GuessContentType(std::string_view key);

private:
    // Whether operations on the object file at path may go on: false, with kUnavailable in
    // *error, when its guarded folder is there without its marker, or missing while expected.
    // A write (`making`) makes a missing guarded folder that is not expected, marker first.
    bool Reachable(const std::string& path, bool making, std::string* error) const;
    // The guarded or expected folder (its name) the object file at path lies below; empty when
    // none.
    std::string_view GuardedFolderOf(const std::string& path) const;
    bool Guarded(std::string_view folder) const;
    // A guarded folder that cannot show its marker: nothing below it is the store's to judge.
    bool Unproven(std::string_view folder) const;
    bool Expected(std::string_view folder) const;
    // Makes the guarded folder with its marker in one step (a folder staged beside it, marked,
    // then renamed into place); true when it is there and marked after the call.
    bool MakeGuardedFolder(std::string_view folder, std::string* error) const;

    Config config_;
    bool open_ = false;
    std::vector<std::string> guarded_;
    std::vector<std::string> expected_;
};

}  // namespace Storage
