#include "storage/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "common/FSHelpers.h"
#include "common/FileHandle.h"
#include "common/Random.h"

namespace Storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kContentTypeLine = "content-type=";

struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};
constexpr std::array kTypes{
    TypeEntry{"jpg", "image/jpeg"},
    TypeEntry{"jpeg", "image/jpeg"},
    TypeEntry{"png", "image/png"},
    TypeEntry{"gif", "image/gif"},
    TypeEntry{"webp", "image/webp"},
    TypeEntry{"mp4", "video/mp4"},
    TypeEntry{"webm", "video/webm"},
    TypeEntry{"mp3", "audio/mpeg"},
    TypeEntry{"wav", "audio/wav"},
    TypeEntry{"ogg", "audio/ogg"},
    TypeEntry{"pdf", "application/pdf"},
    TypeEntry{"json", "application/json"},
    TypeEntry{"txt", "text/plain; charset=utf-8"},
};

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

std::string Hex(uint64_t v);

std::string MakeEtag(uint64_t size, int64_t mtime) {
    return "\"" + Hex(size) + "-" + Hex(static_cast<uint64_t>(mtime)) + "\"";
}

std::string Hex(uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out.insert(out.begin(), kDigits[v & 0xF]);
        v >>= 4;
    }
    return out;
}

// Folders of the store are the service's alone, like its root.
bool MakeParent(const std::string& path, std::string* error) {
    std::string reason;
    if (!Common::MakeFolders(fs::path(path).parent_path().string(), reason)) {
        return Fail(error, "Can't create object directory: " + reason);
    }
    return true;
}

// Object bytes reach the file in pieces of this size, each copied first into a buffer the
// thread keeps. A request body is memory just allocated, and the kernel reads such memory many
// times slower than memory it has read before (measured on a virtual machine: a 4 MiB body
// took 30 to 60 ms in one write, and 2 ms passed through this buffer).
constexpr std::size_t kWritePiece = 256 * 1024;

// Writes all of data at offset of fd; false with errno set on failure.
bool WriteAll(int fd, uint64_t offset, const char* data, std::size_t size) {
    thread_local const std::unique_ptr<char[]> piece =
        std::make_unique_for_overwrite<char[]>(kWritePiece);
    while (size > 0) {
        const std::size_t count = std::min(size, kWritePiece);
        std::memcpy(piece.get(), data, count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pwrite(fd, piece.get() + done, count - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        data += count;
        size -= count;
        offset += count;
    }
    return true;
}

// What Head reports of a file's status, but for the content type.
Meta Describe(const struct stat& st) {
    Meta meta;
    meta.size = static_cast<uint64_t>(st.st_size);
    meta.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    meta.etag = MakeEtag(meta.size, meta.mtime);
    return meta;
}

// The content type of the object at path: its side file's, else the guess from the key.
std::string ContentTypeOf(std::string_view key, const std::string& path) {
    std::string type = Store::GuessContentType(key);
    if (std::ifstream side(path + std::string(kMetaSuffix), std::ios::binary); side) {
        std::string line;
        while (std::getline(side, line)) {
            if (line.starts_with(kContentTypeLine)) type = line.substr(kContentTypeLine.size());
        }
    }
    return type;
}

// Writes a new file at path (never one that exists) with the bytes, and its side file when a
// content type is given; `written` describes the file as written, `typed` tells whether the
// side file was. A failure leaves neither file.
bool WriteNew(const std::string& path, const void* data, std::size_t size, const Meta& meta,
              Meta& written, bool& typed, std::string* error) {
    Common::FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.IsOpen()) return Fail(error, "Can't open object for writing");
    struct stat st {};
    if (!WriteAll(file.Get(), 0, static_cast<const char*>(data), size) ||
        ::fstat(file.Get(), &st) != 0 || !file.Close()) {
        ::unlink(path.c_str());
        return Fail(error, "Can't write object");
    }
    written = Describe(st);
    written.content_type = meta.content_type;
    typed = false;
    if (!meta.content_type.empty()) {
        // A side file that cannot be written leaves the guess from the key in force.
        const std::string side = path + std::string(kMetaSuffix);
        std::ofstream out(side, std::ios::binary | std::ios::trunc);
        out << kContentTypeLine << meta.content_type << '\n';
        out.close();
        typed = static_cast<bool>(out);
        if (!typed) ::unlink(side.c_str());
    }
    return true;
}

}  // namespace

bool Store::Open(const Config& config, std::string* error) {
    open_ = false;
    config_.type = config.type.empty() ? "fs" : config.type;
    config_.root.clear();
    if (config_.type != "fs") return Fail(error, "Unsupported storage backend: " + config_.type);
    if (config.root.empty()) return Fail(error, "Storage root is empty");
    std::string reason;
    if (!Common::MakeFolders(config.root, reason)) {
        return Fail(error, "Can't create storage root: " + reason);
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(config.root, ec), ec);
    if (ec) return Fail(error, "Can't resolve storage root: " + ec.message());
    config_.root = root.string();
    open_ = true;
    return true;
}

bool Store::ResolvePath(std::string_view key, std::string& path, std::string* error) const {
    if (!open_ || config_.root.empty()) return Fail(error, "Storage is not open");
    std::string k(key);
    for (char& c : k) {
        if (c == '\\') c = '/';
    }
    std::size_t start = 0;
    while (start < k.size() && k[start] == '/') ++start;
    k.erase(0, start);
    while (!k.empty() && k.back() == '/') k.pop_back();
    // A key never holds a NUL, never climbs, and never names a side file: an object's
    // metadata is reachable only through its own key.
    if (k.empty() || k.find("..") != std::string::npos || k.find('\0') != std::string::npos) {
        return Fail(error, "Invalid storage key");
    }
    std::string normal = fs::path(k).lexically_normal().string();
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    if (normal.ends_with(kMetaSuffix)) return Fail(error, "Invalid storage key");
    const std::size_t slash = normal.rfind('/');
    const std::string_view last =
        std::string_view(normal).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.find(kStagedMark) != std::string_view::npos) {
        return Fail(error, "Invalid storage key");
    }
    const fs::path root = fs::path(config_.root).lexically_normal();
    const fs::path candidate = (root / fs::path(normal)).lexically_normal();
    std::string rootText = root.string();
    while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
    std::string text = candidate.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const bool inside =
        text == rootText || (text.size() > rootText.size() && text.starts_with(rootText) &&
                             (text[rootText.size()] == '/' || text[rootText.size()] == '\\'));
    // The root itself is no object.
    if (!inside || text == rootText) return Fail(error, "Storage key escapes root");
    path = text;
    return true;
}

std::string Store::GuessContentType(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = key.substr(dot + 1);
        if (ext.size() == 3 || ext.size() == 4) {
            for (const TypeEntry& t : kTypes) {
                if (t.extension == ext) return std::string(t.type);
            }
        }
    }
    return "application/octet-stream";
}

bool Store::Head(std::string_view key, Meta& meta, std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error) || !Reachable(path, false, error)) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Fail(error, "Object not found");
    }
    meta = Describe(st);
    meta.content_type = ContentTypeOf(key, path);
    return true;
}

Presence Store::Look(std::string_view key, Meta& meta, std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error)) return Presence::kUnknown;
    // A folder without its marker speaks for nothing below it, not even for a file found there.
    if (const std::string_view folder = GuardedFolderOf(path);
        Guarded(folder) && StateOf(folder) == FolderState::kUnmarked) {
        Fail(error, "Object folder is not mounted (no marker)");
        return Presence::kNotMounted;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Fail(error, "Object is not a regular file");
            return Presence::kUnknown;
        }
        meta = Describe(st);
        return Presence::kFile;
    }
    const int code = errno;
    if (code != ENOENT) {
        Fail(error, std::string("Can't read object status: ") + std::strerror(code));
        return Presence::kUnknown;
    }
    // Something at the key that leads nowhere (a link to a volume not mounted) is not absent.
    if (::lstat(path.c_str(), &st) == 0) {
        Fail(error, "Object is a link to nothing");
        return Presence::kUnknown;
    }
    if (std::string unavailable; !Reachable(path, false, &unavailable)) {
        Fail(error, "Object folder is missing");
        return Presence::kMissingFolder;
    }
    const std::string folder = fs::path(path).parent_path().string();
    if (::stat(folder.c_str(), &st) != 0) {
        const int folderCode = errno;
        if (folderCode == ENOENT) {
            Fail(error, "Object folder is missing");
            return Presence::kMissingFolder;
        }
        Fail(error, std::string("Can't read object folder status: ") + std::strerror(folderCode));
        return Presence::kUnknown;
    }
    if (!S_ISDIR(st.st_mode)) {
        Fail(error, "Object folder is not a folder");
        return Presence::kUnknown;
    }
    return Presence::kAbsent;
}

bool Store::OpenObject(std::string_view key, bool withType, Opened& opened,
                       std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error) || !Reachable(path, false, error)) return false;
    // Not blocking: something other than a file at the key (a FIFO) is refused below, never
    // waited on.
    Common::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.IsOpen()) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return Fail(error, "Can't open object for reading");
        }
        // The folder may have gone since it was looked at.
        std::string unavailable;
        return Fail(error, Reachable(path, false, &unavailable) ? "Object not found"
                                                                : std::string(kUnavailable));
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return Fail(error, "Can't open object for reading");
    if (!S_ISREG(st.st_mode)) return Fail(error, "Object not found");
    Opened out;
    out.meta = Describe(st);
    if (withType) out.meta.content_type = ContentTypeOf(key, path);
    out.file = std::move(file);
    out.path = std::move(path);
    opened = std::move(out);
    return true;
}

bool Store::Put(std::string_view key, const void* data, std::size_t size, const Meta& meta,
                std::string* error) const {
    Staged staged;
    return Stage(key, data, size, meta, staged, error) && Publish(staged, error);
}

bool Store::Stage(std::string_view key, const void* data, std::size_t size, const Meta& meta,
                  Staged& staged, std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error)) return false;
    if (!Reachable(path, true, error) || !MakeParent(path, error)) return false;
    Staged out;
    out.target = path;
    out.path = path + std::string(kStagedMark) + Common::RandomHex(8);
    if (!WriteNew(out.path, data, size, meta, out.meta, out.typed, error)) return false;
    staged = std::move(out);
    return true;
}

bool Store::Create(std::string_view key, const void* data, std::size_t size, const Meta& meta,
                   Meta& written, std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error)) return false;
    if (!Reachable(path, true, error) || !MakeParent(path, error)) return false;
    bool typed = false;
    return WriteNew(path, data, size, meta, written, typed, error);
}

bool Store::Publish(const Staged& staged, std::string* error) const {
    if (::rename(staged.path.c_str(), staged.target.c_str()) != 0) {
        const int code = errno;
        Discard(staged);
        return Fail(error, std::string("Can't replace object: ") + std::strerror(code));
    }
    const std::string side = staged.target + std::string(kMetaSuffix);
    if (staged.typed) {
        if (::rename((staged.path + std::string(kMetaSuffix)).c_str(), side.c_str()) != 0) {
            ::unlink(side.c_str());
        }
    } else if (!staged.meta.content_type.empty()) {
        ::unlink(side.c_str());  // the old type is not the new bytes'
    }
    return true;
}

void Store::Discard(const Staged& staged) const {
    if (staged.path.empty()) return;
    ::unlink(staged.path.c_str());
    ::unlink((staged.path + std::string(kMetaSuffix)).c_str());
}

bool Store::WriteAt(std::string_view key, uint64_t offset, const void* data, std::size_t size,
                    std::string* error) const {
    std::string path;
    if (!ResolvePath(key, path, error) || !Reachable(path, false, error)) return false;
    // Never created here: an upload whose file went (a cancel) is not made again.
    Common::FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return Fail(error, errno == ENOENT ? "Object not found" : "Can't open object for appending");
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return Fail(error, "Can't append object");
    const auto length = static_cast<uint64_t>(st.st_size);
    if (length < offset) return Fail(error, "Stored object is shorter than the upload");
    if (length > offset && ::ftruncate(file.Get(), static_cast<off_t>(offset)) != 0) {
        return Fail(error, "Can't append object");
    }
    if (!WriteAll(file.Get(), offset, static_cast<const char*>(data), size)) {
        [[maybe_unused]] const int cut = ::ftruncate(file.Get(), static_cast<off_t>(offset));
        return Fail(error, "Can't append object");
    }
    if (!file.Close()) return Fail(error, "Can't append object");
    return true;
}

bool Store::ReadRange(std::string_view key, Range range, std::vector<uint8_t>& out, Meta* meta,
                      std::string* error) const {
    Meta head;
    if (!Head(key, head, error)) return false;
    uint64_t count = 0;
    if (range.offset < head.size) {
        const uint64_t rest = head.size - range.offset;
        count = (range.length == 0 || range.length > rest) ? rest : range.length;
    } else if (head.size != 0) {
        return Fail(error, "Range offset is outside object");
    }
    std::string path;
    if (!ResolvePath(key, path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "Can't open object for reading");
    in.seekg(static_cast<std::streamoff>(range.offset));
    out.resize(count);
    if (count) in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    if (in.bad()) return Fail(error, "Can't read object");
    if (meta) *meta = std::move(head);
    return true;
}

bool Store::Remove(std::string_view key, std::string* error) const {
    std::string path;
    // Nothing is known to be gone from a folder that is not the store's: an object whose file
    // is hidden by it is not removed under that name.
    if (!ResolvePath(key, path, error) || !Reachable(path, false, error)) return false;
    std::error_code first;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) first = ec;
    fs::remove(path + std::string(kMetaSuffix), ec);
    if (ec && !first) first = ec;
    if (first) return Fail(error, "Can't remove object: " + first.message());
    return true;
}

}  // namespace Storage
