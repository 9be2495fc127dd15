/*
 * Reads and writes the JSON object that maps user ids to avatar hashes. Reading checks the hash
 * first, then turns the member name into an id through AvatarHashUserId, whose 0 drops the member.
 * Entries are added to the caller's map, so what it already holds counts towards the limit.
 */
#include "proto/AvatarHashes.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto {

int64_t AvatarHashUserId(std::string_view name) noexcept {
    size_t i = 0;
    // std::isspace in the "C" locale.
    while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
    if (i < name.size() && name[i] == '+') {
        ++i;
    } else if (i < name.size() && name[i] == '-') {
        return 0;  // a negative id or -0: below 1 either way
    }
    // One sign at most is taken, so "+-5" stops here and gives 0.
    if (i >= name.size() || name[i] < '0' || name[i] > '9') return 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
        // Tested before multiplying, so the value cannot wrap. At 922337203685477580 a digit 7
        // passes, as (kMax - 7) / 10 is that same number; a digit 8 gives one less and is refused.
        if (value > (kMax - digit) / 10) return 0;  // out of the 64-bit range
        value = value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}

void ReadAvatarHashes(const nlohmann::json& value, AvatarHashes& hashes) {
    const JsonObject* object = AsObject(value);
    if (object == nullptr) return;
    for (const auto& [name, hash] : *object) {
        if (hashes.size() >= kMaxAvatarHashes) break;  // every later member would be skipped
        if (!hash.is_string() || hash.get_ref<const std::string&>().size() != kAvatarHashLength)
            continue;
        const int64_t id = AvatarHashUserId(name);
        if (id < 1) continue;
        // emplace keeps an existing entry: "+7" and "7" both give id 7, and "+7" sorts first, so
        // its hash stays.
        hashes.emplace(id, hash.get_ref<const std::string&>());
    }
}

void WriteAvatarHashes(JsonWriter& writer, std::string_view key, const AvatarHashes& hashes) {
    writer.BeginObject(key);
    std::string& out = writer.Out();
    bool first = true;
    for (const auto& [id, hash] : hashes) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        writer.AppendNumber(id);
        out.append("\":", 2);
        writer.AppendText(hash);
    }
    writer.EndObject();
}

}  // namespace Proto
