#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

// The rules of a conference that depend only on grant words and ids: who manages it, which
// media a joiner starts with, whether a leave ends the conference for everybody, and what a
// conference tag may hold. Pure functions, no registry, no database.
namespace Processor {

// The founder, or a participant whose member word makes it presenter or moderator.
bool IsConferenceManager(int64_t userId, int64_t founderId, uint32_t memberGrants);

struct MediaFlags {
    bool camera = false;
    bool microphone = false;
    bool demonstration = false;

    bool operator==(const MediaFlags&) const = default;
};

// What a joiner gets switched on of what it asked for, under the conference's word and its
// own member word (speaker, read-only and the deny bits).
MediaFlags MediaAtEntry(MediaFlags wanted, uint32_t conferenceGrants, uint32_t memberGrants);

// A participant left in a conference after somebody's leave.
struct RemainingParticipant {
    int64_t userId = 0;
    uint32_t grants = 0;
};

enum class LeaveOutcome {
    Stays,
    ShutsDown,
    RetainedByModerator,  // a manager left, no presenter remains, a moderator keeps it going
};

LeaveOutcome DecideLeave(bool temporary, bool leaverIsManager, int64_t founderId,
                         const std::vector<RemainingParticipant>& remaining);

// Held from the test that a tag is free until the conference holding it is registered, so
// that two creations never both take one tag. Held only for registry calls and the short
// write of the conference row, never across a send.
std::mutex& ConferenceTagMutex();

// Letters, digits, "." and "-", at least one character.
bool IsValidConferenceTag(std::string_view tag);

// Conference ids come from two sources that must never meet: stored conferences take theirs
// from the main database's sequence and stay below kFirstTemporaryConferenceId (the core refuses
// to store one at or above it and checks the table at start); temporary conferences, which live
// in the registry only, take kFirstTemporaryConferenceId plus the core's 32-bit counter. So an
// id found in a stored table never names a temporary conference, and the reverse. Both ranges
// lie below 2^53, where a JSON number stays exact in every client.
inline constexpr int64_t kFirstTemporaryConferenceId = int64_t{1} << 52;

inline bool IsTemporaryConferenceId(int64_t id) { return id >= kFirstTemporaryConferenceId; }

// An id (of a conference, a user, a schedule entry) given as decimal text: optional leading
// blanks and sign, then digits and nothing else. None when the text is not such a number or
// lies outside the signed 64-bit range: an id is never cut down to fewer bits.
std::optional<int64_t> ParseIdText(std::string_view text);

}  // namespace Processor
