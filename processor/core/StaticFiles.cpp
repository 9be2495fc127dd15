// Static files of the web client, file reading, and the small helpers of the core that the
// downloads and the PKI page use.
#include "processor/core/StaticFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <vector>

#include "common/Settings.h"
#include "common/URLDecode.h"

namespace Processor {
namespace {

constexpr std::string_view kNoStore = "no-store, no-cache, must-revalidate";
constexpr std::string_view kDay = "max-age=86400";
constexpr std::string_view kMonth = "max-age=2592000";
constexpr std::string_view kFiveMinutes = "max-age=300";

// A mark is searched for anywhere in the path, not just at its end, so ".json" has to stand before
// ".js" and ".woff2" before ".woff": "/a.json" also contains ".js".
struct TypeRow {
    std::string_view mark;
    std::string_view type;
    std::string_view cache;
};
// Tested in this order against the request path as passed in; the first match wins.
constexpr TypeRow kTypes[] = {
    {".json", "application/json", kDay},
    {".js", "text/javascript", kDay},
    {".css", "text/css", kDay},
    {".png", "image/png", kMonth},
    {".svg", "image/svg+xml", kMonth},
    {".jpg", "image/jpeg", kMonth},
    {".mp3", "audio/mpeg", kMonth},
    {".wav", "audio/wav", kMonth},
    {".ogg", "audio/ogg", kMonth},
    {".ico", "image/vnd.microsoft.icon", kMonth},
    {".pdf", "application/pdf", kFiveMinutes},
    {".exe", "application/exe", kFiveMinutes},
    {".zip", "application/zip", kFiveMinutes},
    {".webmanifest", "text/webmanifest", kNoStore},
    {".wasm", "application/wasm", kDay},
    {".ttf", "font/ttf", kMonth},
    {".woff2", "font/woff2", kMonth},
    {".woff", "font/woff", kMonth},
};

// Compares whole path components, so "/srv/www" holds "/srv/www/a" but not "/srv/www2". The test
// is purely lexical: both paths must already be canonical, or a link or ".." could make the answer
// meaningless. A path equal to root counts as within.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of root
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

// Cuts the query, then joins the non-empty pieces with single slashes: "/a//b/?x=1" becomes "a/b",
// and "/" becomes an empty string. Pieces named "." or ".." pass through unchanged; RelativePath
// deals with those.
std::string GetCleanFilePath(std::string_view path) {
    path = path.substr(0, path.find('?'));
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += '/';
            out.append(path.substr(start, end - start));
        }
        // At the last piece end equals the size, so start moves one past it and the loop ends.
        start = end + 1;
    }
    return out;
}

namespace {

// The relative path a request path names under a root ("a/b", no empty, "." or ".." pieces),
// or false when it may not be served.
bool RelativePath(std::string_view requestPath, std::string& relative) {
    requestPath = requestPath.substr(0, requestPath.find('?'));
    // Before decoding, two dots in a row are refused anywhere, even inside a name such as "a..b";
    // after decoding, just a whole piece of ".." is.
    if (requestPath.find("..") != std::string_view::npos) return false;
    // Decoded once: "%2e%2e" and "%2f" are caught below, "%252e" stays a literal name.
    const std::string decoded = Common::URLDecode(requestPath);
    // An empty result from non-empty input is taken as a failed decode and refused. An empty path,
    // or "/", is accepted and leaves relative empty, which means the root itself.
    if (decoded.empty() && !requestPath.empty()) return false;
    // The name is later passed on as a C string, which would end at a NUL, so the file opened
    // would differ from the one checked here.
    if (decoded.find('\0') != std::string::npos) return false;
    const std::string clean = GetCleanFilePath(decoded);
    relative.clear();
    for (std::size_t start = 0; start < clean.size();) {
        std::size_t end = clean.find('/', start);
        if (end == std::string::npos) end = clean.size();
        const std::string_view piece(clean.data() + start, end - start);
        start = end + 1;
        if (piece == "..") return false;
        // Dropped rather than refused: "./a/./b" yields "a/b".
        if (piece == ".") continue;
        if (!relative.empty()) relative += '/';
        relative.append(piece);
    }
    return true;
}

// A regular file's bytes, as many as its size said when it was opened: the length a reply
// announces and the bytes it carries come from the same moment, and no read is spent on
// finding the end.
std::string ReadWhole(int fd) {
    // Takes ownership of fd and closes it on every return path. Anything but a non-empty regular
    // file gives an empty string, as does a failed fstat.
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file has shrunk since fstat. That and a read error both end the loop,
            // and the resize below then trims the buffer to the bytes that arrived, so no zero
            // padding is returned.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    return out;
}

}  // namespace

// Returns the canonical path, or an empty string when the request is refused. The target need not
// exist, because weakly_canonical resolves the existing part and appends the rest; a caller still
// has to handle a failing open.
std::string ResolveUnderRoot(std::string_view root, std::string_view requestPath) {
    std::string relative;
    if (!RelativePath(requestPath, relative)) return {};
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(std::filesystem::path(root), ec);
    if (ec) return {};
    const auto full = std::filesystem::weakly_canonical(base / relative, ec);
    // Tested after symbolic links are resolved, so a link beneath the root that points outside it
    // is refused.
    if (ec || !is_within(base, full)) return {};
    return full.string();
}

// An empty string stands for a refused path, a failed open and an empty file alike; callers can't
// tell them apart.
std::string LoadFileUnderRoot(std::string_view root, std::string_view requestPath) {
    std::string relative;
    if (!RelativePath(requestPath, relative)) return {};
    if (relative.empty()) return {};
    const std::string rootName(root);
    // O_PATH gives a handle that serves just as the starting point of the lookup, so the directory
    // itself needs no read permission.
    const int dirFd = ::open(rootName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return {};
    // The kernel keeps the lookup (symbolic links included) beneath the root in one call.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    // RESOLVE_BENEATH also rejects absolute symbolic links, even ones whose target lies beneath
    // the root; links inside the root must be relative.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    // Saved at once, because the close that follows may overwrite errno.
    const int openError = errno;
    ::close(dirFd);
    if (fd >= 0) return ReadWhole(static_cast<int>(fd));
    // Just a kernel without openat2 leads to the path-based fallback. Every other error is final,
    // so a lookup the kernel refused is not tried again by other means.
    if (openError != ENOSYS) return {};
    const std::string file = ResolveUnderRoot(root, requestPath);
    return file.empty() ? std::string() : LoadFile(file);
}

// Opens the name as given, with no root check; a name taken from a request has to pass through
// ResolveUnderRoot first.
std::string LoadFile(std::string_view path) {
    const std::string name(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    return ReadWhole(fd);
}

// Both outputs are filled in either case. False means that no mark matched and the HTML defaults
// were used.
bool ContentTypeFor(std::string_view path, std::string& contentType, std::string& cacheControl) {
    if (path.find(".html") != std::string_view::npos) {
        contentType = "text/html; charset=utf-8";
        cacheControl = kNoStore;
        return true;
    }
    // An exact match, placed ahead of the table because the ".js" row would let it be cached for a
    // day. "/x/sw.js" still gets that row.
    if (path == "/sw.js") {
        contentType = "text/javascript";
        cacheControl = kNoStore;
        return true;
    }
    for (const TypeRow& row : kTypes) {
        if (path.find(row.mark) != std::string_view::npos) {
            contentType = row.type;
            cacheControl = row.cache;
            return true;
        }
    }
    contentType = "text/html; charset=utf-8";
    cacheControl = kNoStore;
    return false;
}

bool IsAutoGeneratedCertConfigured() {
    const std::filesystem::path dir(Common::Read(Common::Settings::kCerts));
    std::error_code ec;
    // symlink_status does not follow the link, so a marker that is a dangling symbolic link counts
    // as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir / "active_internal_ca", ec)))
        return true;
    const std::string cert = Common::Read(Common::Settings::kCert);
    if (cert.empty()) return false;
    std::error_code ec1, ec2;
    // Canonical forms are compared so that a different spelling, or a link to the same server.crt,
    // still matches. An error in resolving either one gives false.
    const auto a = std::filesystem::weakly_canonical(std::filesystem::path(cert), ec1);
    const auto b = std::filesystem::weakly_canonical(dir / "server.crt", ec2);
    return !ec1 && !ec2 && a == b;
}

std::int64_t UnixNowMs() {
    using namespace std::chrono;
    // Integer division drops the fraction: 1,999,999 ns gives 1 ms.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}

// Returns 2 * n lowercase hex digits for n random bytes, so 16 gives 32 characters. The result is
// empty when n is 0, exceeds the int that RAND_bytes takes, or the generator fails; callers must
// check for that.
std::string genKeyHex(std::size_t n) {
    if (n == 0 || n > static_cast<std::size_t>(INT_MAX)) return {};
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        // High half first: 0xAF becomes "af".
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string GetSlash() { return "/"; }

std::string Get404Page() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>404</title></head>"
           "<body>404 Not Found</body></html>";
}

}  // namespace Processor
