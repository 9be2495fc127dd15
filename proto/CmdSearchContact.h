#pragma once

#include <string>
#include <string_view>

#include "proto/AvatarHashes.h"
#include "proto/CommandType.h"

// "search_contact", client to server: the requester's contact list filtered by a query, and
// the avatars the client already holds. The core sends full lists of its own accord through
// the directory's typed call, never through this record.
namespace Proto::SEARCH_CONTACT {

inline constexpr std::string_view QUERY = "query";
inline constexpr std::string_view AVATAR_HASHES = "avatar_hashes";

// The query that asks for the full list, deleted users included (compared exactly).
inline constexpr std::string_view kFullListQuery = "==UPDATE==";

struct Command {
    std::string query;
    AvatarHashes avatar_hashes;  // at most 10000 entries when read from a frame

    Command() = default;
    explicit Command(std::string_view query) : query(query) {}
    // Copies the whole map: the reader's limits do not apply.
    Command(std::string_view query, const AvatarHashes& avatar_hashes)
        : query(query), avatar_hashes(avatar_hashes) {}

    // "query" always, "avatar_hashes" when not empty.
    std::string Serialize() const;
    // Nothing in "avatar_hashes" is an error (see ReadAvatarHashes).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SEARCH_CONTACT
