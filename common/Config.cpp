/*
 * Answers settings from three sources, with an in-process copy of the prefixed environment
 * variables ranking above the INI store and its default. The two GetEnvConfig functions ask the
 * INI store first and replace its answer only when GetEnv gives a non-empty text. GetEnv,
 * ReloadEnv and UnsetEnv share one EnvTable, whose lock lets many readers in together but gives a
 * writer sole access.
 */
#include "common/Config.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/tov/config.h"

extern char** environ;

namespace Common {
namespace {

constexpr std::string_view kPrefix = "MV_";

class EnvTable {
public:
    EnvTable() { Reload(); }

    void Reload() {
        // The new map is built before the lock is taken, so readers wait only for the move and see
        // either the old table or the new one, not a half-filled one.
        std::map<std::string, std::string, std::less<>> fresh;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos || entry.substr(0, kPrefix.size()) != kPrefix) continue;
            // emplace keeps the first entry if a name occurs twice. The value starts after the
            // first "=", so it may contain more of them.
            fresh.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
        std::unique_lock lock(mutex_);
        vars_ = std::move(fresh);
    }

    std::optional<std::string> Get(std::string_view name) const {
        std::shared_lock lock(mutex_);
        if (auto it = vars_.find(name); it != vars_.end()) return it->second;
        return std::nullopt;
    }

    void Erase(std::string_view name) {
        std::unique_lock lock(mutex_);
        if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
    }

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> vars_;  // guarded by mutex_
};

EnvTable& Table() {
    // Built on first use, and C++ makes that initialisation safe when several threads arrive at
    // once.
    static EnvTable table;
    return table;
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view env) {
    if (env.substr(0, kPrefix.size()) == kPrefix) return Table().Get(env);
    const char* value = std::getenv(std::string(env).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void ReloadEnv() { Table().Reload(); }

// Only table entries can be dropped: a name outside the prefix is not affected, and a later
// ReloadEnv brings the override back if the process environment still holds it.
void UnsetEnv(std::string_view env) { Table().Erase(env); }

int GetEnvConfigInt(std::string_view env, std::string_view section, std::string_view key,
                    int def) {
    const int ini = tov::config::get_int(section, key, def);
    const auto value = GetEnv(env);
    if (!value || value->empty()) return ini;
    // strtoll semantics: leading blanks and a sign are taken, reading stops at the first
    // non-digit, no number gives 0, overflow saturates; then the low 32 bits are kept.
    const long long number = std::strtoll(value->c_str(), nullptr, 10);
    // For example, "4294967297" gives 1, and a text too large for 64 bits saturates to a value
    // whose low half reads as -1.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
}

std::string GetEnvConfigString(std::string_view env, std::string_view section,
                               std::string_view key, std::string_view def) {
    std::string ini = tov::config::get_string(section, key, def);
    auto value = GetEnv(env);
    if (!value || value->empty()) return ini;
    return std::move(*value);
}

}  // namespace Common
