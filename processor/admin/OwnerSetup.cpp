/*
 * Guards the creation of the first owner with a secret that lives in one file next to the main
 * database. Prepare counts the live users and then either writes a fresh secret or removes the
 * leftover file. Matches reads the file again on each call and Consume deletes it, so the file is
 * the only state they share, and once it is gone nothing matches.
 */
#include "processor/admin/OwnerSetup.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Crypto.h"
#include "common/Random.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"

namespace Processor::OwnerSetup {
namespace {

constexpr std::string_view kFileName = "owner-setup.secret";
constexpr size_t kSecretBytes = 32;  // 64 hex digits
// Larger than the 64 digits and a line end, so that a longer text shows by its size instead of
// being cut to fit.
constexpr size_t kMaxFileBytes = 256;

bool WriteSecret(const std::string& path, const std::string& secret) {
    // Written under a temporary name created 0600 from the start, then renamed over the old one:
    // no moment where the secret is readable by others or half written.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, so the secret never
    // goes into a file that already existed.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = secret + "\n";
    // A short write counts as a failure; the rest is not retried.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The umask can take bits away from the mode given to open, so it is set again here. Syncing
    // before the rename keeps the final name from pointing at data that has not reached the disk.
    const bool synced = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    // Until the rename succeeds, an earlier secret stays in place unchanged.
    if (!written || !synced || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// The waiting secret's digits into `out`; false when no well-formed secret waits.
bool ReadSecret(const std::string& path, std::array<char, kSecretBytes * 2>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buffer[kMaxFileBytes];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    size_t size = static_cast<size_t>(n);
    while (size > 0 && (buffer[size - 1] == '\n' || buffer[size - 1] == '\r')) --size;
    // The length must be exactly 64 once line ends are stripped, which also makes the copy below
    // fill the array exactly. A file of 64 digits and a newline reads as 65 bytes and passes.
    if (size != out.size()) return false;
    std::memcpy(out.data(), buffer, size);
    return true;
}

}  // namespace

std::string SecretPath(std::string_view mainDbPath) {
    const std::filesystem::path db(mainDbPath);
    // A main database at /data/main.db gives /data/owner-setup.secret; a bare file name gives a
    // path relative to the working directory.
    return (db.parent_path() / kFileName).string();
}

std::optional<long long> Prepare(std::string_view mainDbPath, spdlog::logger& system,
                                 spdlog::logger& error) {
    db::connection conn(db::dbms::sqlite, std::string(mainDbPath));
    const auto live =
        db::scalar<int64_t>(conn, "select count(*) from clients where deleted is null");
    const std::string path = SecretPath(mainDbPath);
    // An unknown count must not pass for zero, which would offer owner set-up on a server that may
    // have users. An existing file is left alone too.
    if (!live.has_value()) {
        error.error("OwnerSetup :: Users could not be counted, no set-up secret written: {0}",
                    live.status().message());
        return std::nullopt;
    }
    if (*live > 0) {
        if (::unlink(path.c_str()) == 0) {
            system.info("OwnerSetup :: Set-up secret removed: the server has users (path: {0})",
                        path);
        }
        return *live;
    }
    if (!WriteSecret(path, Common::RandomHex(kSecretBytes))) {
        error.error("OwnerSetup :: Set-up secret could not be written (path: {0}): {1}", path,
                    std::strerror(errno));
        // The user count is known to be 0 even though no new secret was stored, so this differs
        // from the nullopt above.
        return 0;
    }
    system.warn(
        "OwnerSetup :: No user exists yet. The one-time secret that creates the first owner is in "
        "{0} (readable by the service account only); POST it with the owner's login and password "
        "to /api/v1.0/setup_owner",
        path);
    return 0;
}

bool Matches(std::string_view mainDbPath, std::string_view presented) {
    std::array<char, kSecretBytes * 2> secret{};
    if (!ReadSecret(SecretPath(mainDbPath), secret)) return false;
    return Common::ConstantTimeEqual(std::string_view(secret.data(), secret.size()), presented);
}

bool Consume(std::string_view mainDbPath) {
    const std::string path = SecretPath(mainDbPath);
    // A file that is already missing counts as success, so a repeated call also returns true.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace Processor::OwnerSetup
