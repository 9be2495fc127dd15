#include "common/Settings.h"

#include "common/Config.h"
#include "common/tov/config.h"

namespace Common {
namespace {

constexpr size_t kMaxSizeDigits = 19;  // every such number fits in 64 bits

std::optional<uint64_t> ParseSize(const std::string& text) {
    if (text.empty() || text.size() > kMaxSizeDigits) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

void DropOverride(const SettingName& s) {
    if (!s.env.empty()) UnsetEnv(s.env);
}

}  // namespace

std::string Read(const TextSetting& s) { return ReadOr(s, s.def); }
bool Read(const FlagSetting& s) { return ReadOr(s, s.def); }
int Read(const IntSetting& s) { return ReadOr(s, s.def); }
uint64_t Read(const SizeSetting& s) { return ReadOr(s, s.def); }

std::string ReadOr(const TextSetting& s, std::string_view fallback) {
    return GetEnvConfigString(s.env, s.section, s.key, fallback);
}

bool ReadOr(const FlagSetting& s, bool fallback) {
    return GetEnvConfigInt(s.env, s.section, s.key, fallback ? 1 : 0) != 0;
}

int ReadOr(const IntSetting& s, int fallback) {
    return GetEnvConfigInt(s.env, s.section, s.key, fallback);
}

uint64_t ReadOr(const SizeSetting& s, uint64_t fallback) {
    if (auto env = GetEnv(s.env); env && !env->empty()) return ParseSize(*env).value_or(fallback);
    const std::string ini = tov::config::get_string(s.section, s.key, "");
    return ini.empty() ? fallback : ParseSize(ini).value_or(fallback);
}

std::optional<int> ReadStored(const IntSetting& s) {
    // Two different defaults tell an absent key (or one that holds no number) from any number.
    const int a = tov::config::get_int(s.section, s.key, 0);
    const int b = tov::config::get_int(s.section, s.key, 1);
    if (a != b) return std::nullopt;
    return a;
}

bool Store(const TextSetting& s, std::string_view value) {
    if (!tov::config::set_string(s.section, s.key, value)) return false;
    DropOverride(s);
    return true;
}

void Store(const FlagSetting& s, bool value) {
    tov::config::set_int(s.section, s.key, value ? 1 : 0);
    DropOverride(s);
}

void Store(const IntSetting& s, int value) {
    tov::config::set_int(s.section, s.key, value);
    DropOverride(s);
}

}  // namespace Common
