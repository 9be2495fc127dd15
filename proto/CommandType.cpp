/*
 * Maps the raw text of a frame to its command number, and a number back to its wire name. One
 * table, ordered by number, is the source; the compiler derives from it a second table ordered by
 * name length and an index of where each length starts. A lookup cuts out the first quoted token,
 * lower-cases it in a stack buffer and compares it with the names of that length. All tables are
 * constants, so lookups need no set-up and no locking.
 */
#include "proto/CommandType.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Proto {
namespace {

// The name views a string literal, so entries can be copied freely between the tables.
struct Entry {
    std::string_view name;
    CommandType type;
};

// Indexed by number - 1.
constexpr std::array<Entry, kCommandCount> kByNumber{{
    {USER_UPDATE_REQUEST::NAME, USER_UPDATE_REQUEST::kCommandType},
    {USER_UPDATE_RESPONSE::NAME, USER_UPDATE_RESPONSE::kCommandType},
    {SSO_NEGOTIATE_REQUEST::NAME, SSO_NEGOTIATE_REQUEST::kCommandType},
    {SSO_NEGOTIATE_RESPONSE::NAME, SSO_NEGOTIATE_RESPONSE::kCommandType},
    {CONNECT_REQUEST::NAME, CONNECT_REQUEST::kCommandType},
    {CONNECT_RESPONSE::NAME, CONNECT_RESPONSE::kCommandType},
    {DISCONNECT::NAME, DISCONNECT::kCommandType},
    {CHANGE_SERVER::NAME, CHANGE_SERVER::kCommandType},
    {PING::NAME, PING::kCommandType},
    {SET_MAX_BITRATE::NAME, SET_MAX_BITRATE::kCommandType},
    {UPDATE_GRANTS::NAME, UPDATE_GRANTS::kCommandType},
    {CONTACT_LIST::NAME, CONTACT_LIST::kCommandType},
    {SEARCH_CONTACT::NAME, SEARCH_CONTACT::kCommandType},
    {CONTACTS_UPDATE::NAME, CONTACTS_UPDATE::kCommandType},
    {GROUP_LIST::NAME, GROUP_LIST::kCommandType},
    {CONFERENCES_LIST::NAME, CONFERENCES_LIST::kCommandType},
    {DEVICE_PARAMS::NAME, DEVICE_PARAMS::kCommandType},
    {DEVICE_CONNECT::NAME, DEVICE_CONNECT::kCommandType},
    {DEVICE_DISCONNECT::NAME, DEVICE_DISCONNECT::kCommandType},
    {RENDERER_CONNECT::NAME, RENDERER_CONNECT::kCommandType},
    {RENDERER_DISCONNECT::NAME, RENDERER_DISCONNECT::kCommandType},
    {RESOLUTION_CHANGE::NAME, RESOLUTION_CHANGE::kCommandType},
    {MICROPHONE_ACTIVE::NAME, MICROPHONE_ACTIVE::kCommandType},
    {CALL_REQUEST::NAME, CALL_REQUEST::kCommandType},
    {CALL_RESPONSE::NAME, CALL_RESPONSE::kCommandType},
    {CONFERENCE_UPDATE_REQUEST::NAME, CONFERENCE_UPDATE_REQUEST::kCommandType},
    {CONFERENCE_UPDATE_RESPONSE::NAME, CONFERENCE_UPDATE_RESPONSE::kCommandType},
    {CREATE_TEMP_CONFERENCE::NAME, CREATE_TEMP_CONFERENCE::kCommandType},
    {SEND_CONNECT_TO_CONFERENCE::NAME, SEND_CONNECT_TO_CONFERENCE::kCommandType},
    {CONNECT_TO_CONFERENCE_REQUEST::NAME, CONNECT_TO_CONFERENCE_REQUEST::kCommandType},
    {CONNECT_TO_CONFERENCE_RESPONSE::NAME, CONNECT_TO_CONFERENCE_RESPONSE::kCommandType},
    {DISCONNECT_FROM_CONFERENCE::NAME, DISCONNECT_FROM_CONFERENCE::kCommandType},
    {GROUP_UPDATE_REQUEST::NAME, GROUP_UPDATE_REQUEST::kCommandType},
    {GROUP_UPDATE_RESPONSE::NAME, GROUP_UPDATE_RESPONSE::kCommandType},
    {CHANGE_CONTACT_STATE::NAME, CHANGE_CONTACT_STATE::kCommandType},
    {TURN_SPEAKER::NAME, TURN_SPEAKER::kCommandType},
    {CHANGE_MEMBER_STATE::NAME, CHANGE_MEMBER_STATE::kCommandType},
    {MEMBER_ACTION::NAME, MEMBER_ACTION::kCommandType},
    {WANT_SPEAK::NAME, WANT_SPEAK::kCommandType},
    {SCHEDULE_CONNECT::NAME, SCHEDULE_CONNECT::kCommandType},
    {DELIVERY_MESSAGES::NAME, DELIVERY_MESSAGES::kCommandType},
    {LOAD_MESSAGES::NAME, LOAD_MESSAGES::kCommandType},
    {DELIVERY_BLOBS::NAME, DELIVERY_BLOBS::kCommandType},
    {LOAD_BLOBS::NAME, LOAD_BLOBS::kCommandType},
    {REQUEST_MEDIA_ADDRESSES::NAME, REQUEST_MEDIA_ADDRESSES::kCommandType},
    {MEDIA_ADDRESSES_LIST::NAME, MEDIA_ADDRESSES_LIST::kCommandType},
    {WEBRTC_OFFER::NAME, WEBRTC_OFFER::kCommandType},
    {WEBRTC_ANSWER::NAME, WEBRTC_ANSWER::kCommandType},
    {WEBRTC_ICE_CANDIDATE::NAME, WEBRTC_ICE_CANDIDATE::kCommandType},
    {WEBRTC_ROUTES_REQUEST::NAME, WEBRTC_ROUTES_REQUEST::kCommandType},
    {PUSH_SUBSCRIPTION_UPDATE::NAME, PUSH_SUBSCRIPTION_UPDATE::kCommandType},
}};

// GetCommandName indexes by number - 1, so a row out of place would give the wrong name. The check
// stops the build instead. It also catches a missing row: the array is then filled up with an
// entry of type 0, which matches no position.
constexpr bool NumbersInOrder() {
    for (size_t i = 0; i < kByNumber.size(); ++i)
        if (kByNumber[i].type != i + 1) return false;
    return true;
}
static_assert(NumbersInOrder());

// The longest name, now "connect_to_conference_response" with 30 characters, sets the size of the
// token buffer and of the length index. Both grow by themselves when a longer name is added.
constexpr size_t kMaxNameLength = [] {
    size_t n = 0;
    for (const Entry& e : kByNumber) n = std::max(n, e.name.size());
    return n;
}();

// The names ordered by length, so that a token is compared only with the few names of its
// own length (at most 7).
constexpr std::array<Entry, kCommandCount> kByLength = [] {
    std::array<Entry, kCommandCount> sorted = kByNumber;
    // Order among names of equal length is left open, which does no harm because the lookup goes
    // through the whole range.
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.name.size() < b.name.size(); });
    return sorted;
}();

// kFirstOfLength[n] .. kFirstOfLength[n + 1]: the range of kByLength holding names of length n.
constexpr std::array<uint8_t, kMaxNameLength + 2> kFirstOfLength = [] {
    // Two slots more than the longest length: one because lengths count from 0, one so that the
    // longest length also has an end. An entry is a single byte, enough while there are at most
    // 255 commands.
    std::array<uint8_t, kMaxNameLength + 2> first{};
    size_t i = 0;
    // The position i never goes back, so one pass fills the index. "ping" is the only name of
    // length 4 and the shortest, so first[4] is 0 and first[5] is 1; length 5 has no names, so
    // first[6] is 1 as well and its range is empty.
    for (size_t len = 0; len <= kMaxNameLength + 1; ++len) {
        while (i < kByLength.size() && kByLength[i].name.size() < len) ++i;
        first[len] = static_cast<uint8_t>(i);
    }
    return first;
}();

}  // namespace

CommandType GetCommandType(std::string_view frame) noexcept {
    const char* begin = frame.data();
    const size_t size = frame.size();
    // Checked before the search because an empty view may hold a null pointer, which memchr must
    // not be given.
    if (size == 0) return kUnknownCommand;
    const auto* open = static_cast<const char*>(std::memchr(begin, '"', size));
    if (open == nullptr) return kUnknownCommand;
    const char* tokenBegin = open + 1;
    // This is 0 when the opening quote is the last byte; memchr then finds nothing and the frame
    // is unknown.
    const size_t rest = size - static_cast<size_t>(tokenBegin - begin);
    const auto* close = static_cast<const char*>(std::memchr(tokenBegin, '"', rest));
    if (close == nullptr) return kUnknownCommand;

    const size_t length = static_cast<size_t>(close - tokenBegin);
    // This bound keeps the copy inside token and the index reads inside kFirstOfLength; a length
    // of at least 1 makes token[0] valid.
    if (length == 0 || length > kMaxNameLength) return kUnknownCommand;
    char token[kMaxNameLength];
    for (size_t i = 0; i < length; ++i) {
        const char c = tokenBegin[i];
        // Done by hand for A to Z only, so the result does not depend on the locale and other
        // bytes pass unchanged.
        token[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    // For {"Ping":{}} the token has length 4 and becomes "ping"; the range is 0 to 1, the single
    // name matches and the result is 9.
    for (size_t i = kFirstOfLength[length]; i < kFirstOfLength[length + 1]; ++i) {
        const std::string_view name = kByLength[i].name;
        // The first character rules out most names cheaply before the full comparison.
        if (name[0] == token[0] && std::memcmp(name.data(), token, length) == 0)
            return kByLength[i].type;
    }
    return kUnknownCommand;
}

std::string_view GetCommandName(CommandType type) noexcept {
    // Must come before the subtraction: the type is unsigned, so 0 - 1 would wrap to a huge index.
    if (type == kUnknownCommand || type > kCommandCount) return {};
    return kByNumber[type - 1].name;
}

}  // namespace Proto
