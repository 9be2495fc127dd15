#include "common/Settings.h"

#include <spdlog/spdlog.h>

#include "common/Config.h"
#include "common/LogText.h"
#include "common/Logger.h"
#include "common/tov/config.h"

namespace Common {
namespace {

constexpr size_t kMaxSizeText = 32;
constexpr size_t kMaxSizeDigits = 19;  // every such number fits in 64 bits

// Decimal digits after optional white space, then optionally a binary unit: K, M or G, alone or
// followed by B or iB, in any case, after optional white space ("12MB" and "12 MiB" are
// 12 MiB). Nothing for any other text and for a value beyond 64 bits.
std::optional<uint64_t> ParseSize(std::string_view text) {
    if (text.size() > kMaxSizeText) return std::nullopt;
    const auto skipSpace = [&text] {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    };
    skipSpace();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        if (++digits > kMaxSizeDigits) return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(text.front() - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        text.remove_prefix(1);
    }
    skipSpace();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return value;
    unsigned shift = 0;
    switch (text.front()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return std::nullopt;
    }
    text.remove_prefix(1);
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (!text.empty() && lower(text.front()) == 'i') text.remove_prefix(1);
    if (!text.empty() && lower(text.front()) == 'b') text.remove_prefix(1);
    if (!text.empty()) return std::nullopt;
    if (value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

// A value that is set but cannot be read is said once per read, with the value used instead.
uint64_t SizeOrDefault(const SizeSetting& s, std::string_view where, const std::string& text,
                       uint64_t fallback) {
    if (const auto value = ParseSize(text)) return *value;
    GetLogger(kErrorLogger)
        ->error("Setting {} ({}) is not a size: \"{}\"; using {}", s.key, where,
                EscapeForLog(text, 64), fallback);
    return fallback;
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
    if (auto env = GetEnv(s.env); env && !env->empty())
        return SizeOrDefault(s, s.env, *env, fallback);
    const std::string ini = tov::config::get_string(s.section, s.key, "");
    return ini.empty() ? fallback : SizeOrDefault(s, "configuration file", ini, fallback);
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
