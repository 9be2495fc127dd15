#include "processor/logon/SessionTokens.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "auth/AccessTokens.h"
#include "common/Crypto.h"
#include "common/Hex.h"
#include "common/Random.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"

namespace Processor {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr size_t kRandomBytes = 16;
constexpr size_t kRandomChars = 2 * kRandomBytes;
static_assert(SessionTokens::kTokenChars == 2 * kRandomChars);
// What the MAC is over besides the random part: the key serves session tokens only, and this
// names what it signs.
constexpr std::string_view kMacLabel = "meridvolta-session-token:";

bool IsLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

constexpr std::string_view kReadKey = "select value from server_keys where name = ?";

bool IsKey(std::string_view text) { return text.size() == 2 * kKeyBytes && IsLowerHex(text); }

// Far more than kKeptKeys lines: a longer file is not one this server wrote.
constexpr size_t kMaxKeysFileBytes = 64 * 1024;

// The keys a file of kept keys holds, in its order; lines that are not keys are skipped. An
// absent file holds none; nullopt, with the reason in error, when it cannot be read.
std::optional<std::vector<std::string>> ReadKeys(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<std::string>{};
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::strerror(errno);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxKeysFileBytes) {
            error = "larger than a file of kept keys can be";
            break;
        }
    }
    ::close(fd);
    if (!error.empty()) return std::nullopt;
    std::vector<std::string> keys;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsKey(line) && std::find(keys.begin(), keys.end(), line) == keys.end())
            keys.emplace_back(line);
        start = end + 1;
    }
    return keys;
}

// Writes the keys, one a line, under a temporary name created 0600 from the start and then
// renamed over the file: never readable by others, never half written.
bool WriteKeys(const std::string& path, const std::vector<std::string>& keys,
               std::string& error) {
    const std::string temp = path + ".tmp." + Common::RandomHex(4);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::string text;
    for (const std::string& key : keys) text += key + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = written && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    if (!synced) error = std::strerror(errno);
    ::close(fd);
    if (synced && ::rename(temp.c_str(), path.c_str()) == 0) {
        // The rename itself lasts once the folder is on disk.
        const std::string folder = std::filesystem::path(path).parent_path().string();
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            (void)::fsync(dir);  // a folder that cannot be synced still holds the renamed file
            ::close(dir);
        }
        return true;
    }
    if (synced) error = std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

SessionTokens::SessionTokens(const std::string& mainDbPath, std::shared_ptr<spdlog::logger> error)
    : mainDbPath_(mainDbPath), error_(std::move(error)) {}

bool SessionTokens::Load() const { return GetKeys() != nullptr; }

std::string SessionTokens::KeysPath(const std::string& mainDbPath) {
    std::filesystem::path path(mainDbPath);
    path.replace_extension(kKeysFileSuffix);
    return path.string();
}

std::shared_ptr<const SessionTokens::Keys> SessionTokens::GetKeys() const {
    {
        const std::lock_guard lock(mutex_);
        if (keys_) return keys_;
        // After a failure the database is left alone for a while: tokens presented meanwhile
        // neither reach it nor add a log line each.
        if (std::chrono::steady_clock::now() < retryAt_) return nullptr;
    }
    // Read without the lock: two first uses at once both read, or both try to store a key of
    // their own, of which the first stays and both read that one.
    const std::string key = ReadDatabaseKey();
    if (key.empty()) {
        const std::lock_guard lock(mutex_);
        retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
        return nullptr;
    }
    auto keys = std::make_shared<const Keys>(KeepKey(key));
    const std::lock_guard lock(mutex_);
    if (!keys_) keys_ = std::move(keys);
    return keys_;
}

std::string SessionTokens::ReadDatabaseKey() const {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    auto stored = db::scalar<std::string>(conn, kReadKey, kKeyName);
    if (stored && !stored.has_value()) {
        const db::result r = db::exec(conn,
                                      "insert into server_keys (name, value, created_at) values "
                                      "(?, ?, ?) on conflict (name) do nothing",
                                      kKeyName, Common::RandomHex(kKeyBytes), Auth::NowSeconds());
        if (!r) {
            error_->error("SessionTokens :: The session-token key could not be stored: {0}",
                          r.message());
            return {};
        }
        stored = db::scalar<std::string>(conn, kReadKey, kKeyName);
    }
    if (!stored) {
        error_->error("SessionTokens :: The session-token key could not be read: {0}",
                      stored.status().message());
        return {};
    }
    // Only a key of the form this server draws is used; any other row is left for an
    // administrator to remove (a new key is then drawn).
    if (!stored.has_value() || !IsKey(*stored)) {
        error_->error("SessionTokens :: The stored session-token key is not of the expected form");
        return {};
    }
    return *stored;
}

SessionTokens::Keys SessionTokens::KeepKey(const std::string& key) const {
    if (mainDbPath_.empty()) return {key};
    const std::string path = KeysPath(mainDbPath_);
    std::string error;
    const std::optional<Keys> kept = ReadKeys(path, error);
    if (!kept) {
        // Not rewritten: the keys it holds may be readable again at the next start.
        error_->error("SessionTokens :: The kept session-token keys could not be read ({0}): {1}",
                      path, error);
        return {key};
    }
    Keys keys{key};
    for (const std::string& k : *kept) {
        if (k != key && keys.size() < kKeptKeys) keys.push_back(k);
    }
    if (keys != *kept && !WriteKeys(path, keys, error)) {
        error_->error("SessionTokens :: The session-token keys could not be kept ({0}): {1}",
                      path, error);
    }
    return keys;
}

std::string SessionTokens::Mac(const std::string& key, std::string_view randomPart) const {
    std::string input(kMacLabel);
    input.append(randomPart);
    const std::string mac = Common::HmacSha256(key, input);
    if (mac.size() < kRandomBytes) return {};
    return Common::HexLower(std::string_view(mac).substr(0, kRandomBytes));
}

std::string SessionTokens::Make() const {
    const std::shared_ptr<const Keys> keys = GetKeys();
    if (!keys) return {};
    std::string token = Common::RandomHex(kRandomBytes);
    const std::string mac = Mac(keys->front(), token);
    if (mac.empty()) return {};
    return token + mac;
}

SessionTokens::Origin SessionTokens::Check(std::string_view token) const {
    // The form first, which needs no key: only the digits this server writes can be its own.
    if (token.size() == kEarlierTokenChars && IsLowerHex(token)) return Origin::Earlier;
    if (token.size() != kTokenChars || !IsLowerHex(token)) return Origin::Foreign;
    const std::shared_ptr<const Keys> keys = GetKeys();
    if (!keys) return Origin::Unknown;
    // Every kept key is tried, whichever signed: the time taken tells nothing of which did.
    bool issued = false;
    for (const std::string& key : *keys) {
        const std::string expected = Mac(key, token.substr(0, kRandomChars));
        if (expected.empty()) return Origin::Unknown;
        issued = Common::ConstantTimeEqual(expected, token.substr(kRandomChars)) || issued;
    }
    return issued ? Origin::Issued : Origin::Foreign;
}

}  // namespace Processor
