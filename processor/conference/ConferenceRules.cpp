/*
 * Answers questions about a conference from its arguments alone, so callers pass in current ids
 * and grant words and act on the result themselves. Founders are recognised by id, roles by bits
 * in the member word. DecideLeave looks at those still present, without the leaver. The tag mutex
 * is the one piece of shared state.
 */
#include "processor/conference/ConferenceRules.h"

#include <algorithm>
#include <charconv>

#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"

namespace Processor {

bool IsConferenceManager(int64_t userId, int64_t founderId, uint32_t memberGrants) {
    return userId == founderId ||
           (memberGrants & (MemberGrant::presenter | MemberGrant::moderator)) != 0;
}

MediaFlags MediaAtEntry(MediaFlags wanted, uint32_t conferenceGrants, uint32_t memberGrants) {
    using C = ConferenceGrant;
    using M = MemberGrant;
    const bool speaker = (memberGrants & M::speaker) != 0;
    const bool readOnly = (memberGrants & M::readonly) != 0;
    const auto has = [](uint32_t word, uint32_t bit) { return (word & bit) != 0; };
    MediaFlags out;
    // deny_turn_camera and readonly bind speakers too, while disable_camera_if_no_speak and the
    // member's own deny_camera give way to the speaker bit. The microphone follows the same
    // pattern with its own bits.
    out.camera = wanted.camera && !has(conferenceGrants, C::deny_turn_camera) && !readOnly &&
                 (speaker || (!has(conferenceGrants, C::disable_camera_if_no_speak) &&
                              !has(memberGrants, M::deny_camera)));
    out.microphone = wanted.microphone && !has(conferenceGrants, C::deny_turn_microphone) &&
                     !readOnly &&
                     (speaker || (!has(conferenceGrants, C::disable_microphone_if_no_speak) &&
                                  !has(memberGrants, M::deny_microphone)));
    // The conference's camera bit governs here as well, but deny_turn_camera and the member's
    // deny_camera are not consulted.
    out.demonstration = wanted.demonstration && !readOnly &&
                        (speaker || !has(conferenceGrants, C::disable_camera_if_no_speak));
    return out;
}

LeaveOutcome DecideLeave(bool temporary, bool leaverIsManager, int64_t founderId,
                         const std::vector<RemainingParticipant>& remaining) {
    const bool moderatorLeft = std::any_of(
        remaining.begin(), remaining.end(),
        [](const RemainingParticipant& p) { return (p.grants & MemberGrant::moderator) != 0; });
    if (temporary) {
        // The leaver's role does not count here. One remaining participant without the moderator
        // bit does not keep the conference, even if it is the founder; two participants or a lone
        // moderator do.
        return remaining.size() <= 1 && !moderatorLeft ? LeaveOutcome::ShutsDown
                                                       : LeaveOutcome::Stays;
    }
    if (!leaverIsManager) return LeaveOutcome::Stays;
    const bool presenterLeft =
        std::any_of(remaining.begin(), remaining.end(), [&](const RemainingParticipant& p) {
            return p.userId == founderId || (p.grants & MemberGrant::presenter) != 0;
        });
    if (presenterLeft) return LeaveOutcome::Stays;
    return moderatorLeft ? LeaveOutcome::RetainedByModerator : LeaveOutcome::ShutsDown;
}

std::mutex& ConferenceTagMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsValidConferenceTag(std::string_view tag) {
    if (tag.empty()) return false;
    // Explicit ASCII ranges keep the answer independent of the locale, and the bytes of a
    // non-ASCII UTF-8 letter fail.
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '.' || c == '-';
    });
}

std::optional<int64_t> ParseIdText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // from_chars takes a minus but no plus; a plus before a minus is no number.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Both tests are needed: "12a" parses as 12 but stops before the end, while empty text or an
    // overflowing number sets ec.
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace Processor
