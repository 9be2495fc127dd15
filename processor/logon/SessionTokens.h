#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace Processor {

// The opaque access tokens a logon hands out when no signing key is configured. Such a token
// opens something only while a registered session holds it; once its session has ended (a
// logout, a restart of the core or of the process) it is refused, yet it is no guess: its holder
// once had it, so presenting it again counts nothing toward the address's ban.
//
// Whether a token was issued here is told by the token itself, not by a memory of it: each one
// carries a MAC under the session-token key, which the server draws once (RAND_bytes) and keeps
// in the main database's `server_keys`, so it holds across restarts of the process and however
// many tokens were issued. Knowing the key lets nobody in: it only marks a token as issued here.
//
// A key replaced in the database (its row removed, the database restored from a copy taken
// before it or from another server's) still marks the tokens it signed, which their holders
// present again for as long as they run: every key the server has signed with is also kept,
// newest first, in a file beside the main database (kKeysFileSuffix in the place of its
// extension, mode 0600), the newest kKeptKeys of them. New tokens are signed under the key of
// the database; a token is issued here when any kept key signed it.
//
// Form: kTokenChars lower-case hexadecimal digits: the 32 of 16 random bytes, then the 32 of
// the first 16 bytes of HMAC-SHA-256 under the key over a fixed label and those first 32
// digits. A token of the earlier versions' form (32 lower-case digits, which no live session holds
// since those versions) cannot be told apart from a guess, but no guess of that form can succeed
// either: it is refused as Earlier and blamed on nobody, so that clients coming back with their
// tokens after an upgrade do not get their address banned. Anything else was not issued here.
//
// Any thread. The key is read on first need (or by Load) and then kept; it is never logged.
class SessionTokens {
public:
    static constexpr size_t kTokenChars = 64;
    static constexpr size_t kEarlierTokenChars = 32;
    static constexpr std::string_view kKeyName = "session_tokens";
    static constexpr std::string_view kKeysFileSuffix = ".session-token-keys";
    static constexpr size_t kKeptKeys = 16;

    // mainDbPath, read at each load, must outlive it.
    SessionTokens(const std::string& mainDbPath, std::shared_ptr<spdlog::logger> error);

    // Reads the key, drawing and storing it when the database holds none, and the keys kept
    // beside it, adding the key to them. False when the database cannot give the key (logged on
    // the error logger); a call some seconds later tries again. A file of kept keys that cannot
    // be read or written is logged and leaves the database's key alone in use.
    bool Load() const;

    // The file of kept keys for a main database path.
    static std::string KeysPath(const std::string& mainDbPath);

    // A new token; empty when the key could not be loaded.
    std::string Make() const;

    // Whether a token was issued here: Issued, Earlier (the form of an earlier version, see
    // above), Foreign, or Unknown when the key could not be loaded (no verdict: the token is
    // neither trusted nor blamed). The MAC is compared in constant time.
    enum class Origin { Issued, Earlier, Foreign, Unknown };
    Origin Check(std::string_view token) const;

private:
    using Keys = std::vector<std::string>;
    // The keys, the signing key first, loading them when not loaded yet; null when the signing
    // key cannot be had.
    std::shared_ptr<const Keys> GetKeys() const;
    std::string ReadDatabaseKey() const;
    // The kept keys with `key` in front; the file is rewritten when that changes them.
    Keys KeepKey(const std::string& key) const;
    std::string Mac(const std::string& key, std::string_view randomPart) const;

    const std::string& mainDbPath_;
    const std::shared_ptr<spdlog::logger> error_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Keys> keys_;  // guarded by mutex_; null until loaded
    // Guarded by mutex_: no load is tried before it (set when one fails).
    mutable std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace Processor
