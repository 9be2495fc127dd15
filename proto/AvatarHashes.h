#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Proto {

class JsonWriter;

// The avatars a client already holds: user id to the lower-case hex SHA-256 of the avatar.
// Carried by "connect_request" and "search_contact".
using AvatarHashes = std::unordered_map<int64_t, std::string>;

// A frame adds at most this many entries, each hash exactly this long.
constexpr std::size_t kMaxAvatarHashes = 10000;
constexpr std::size_t kAvatarHashLength = 64;

// Adds the entries of an "avatar_hashes" value to hashes. Only an object is read (any other
// value is ignored); its members are visited in ascending byte order of their names and each
// becomes an entry only when its name reads as a decimal user id of 1 or more (leading white
// space, an optional sign, digits up to the first non-digit, as std::stoll reads it; no digit
// or out of range: skipped), its value is a string of exactly 64 bytes, the id is not yet in
// the map (the first one wins) and the map holds fewer than 10000 entries. A bad entry is
// skipped, never an error: nothing here throws except std::bad_alloc.
void ReadAvatarHashes(const nlohmann::json& value, AvatarHashes& hashes);

// "key":{"<id>":"<hash>",...}, entries in the map's order, hashes escaped.
void WriteAvatarHashes(JsonWriter& writer, std::string_view key, const AvatarHashes& hashes);

// The user id an "avatar_hashes" member name gives (as std::stoll in base 10 reads it), or 0
// when it gives none or a value below 1.
int64_t AvatarHashUserId(std::string_view name) noexcept;

}  // namespace Proto
