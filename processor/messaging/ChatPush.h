#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Proto {
struct Message;
}

// Which web-push notices a checked batch of chat messages causes: one per recipient who is not
// online and did not mute the chat, for new messages only (no typing events, receipts, edits,
// deletions, transcripts, reactions, nor messages whose guid was stored before the batch).
namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

struct ChatPushNotice {
    int64_t recipient = 0;
    std::string title;
    std::string body;
    std::string author;  // display name of the author
    std::string guid;
    std::string conference_tag;
    std::string conference_name;
};

// Whether `owner` muted the chat (target type "contact" or "conference", target key).
using MuteLookup = std::function<bool(int64_t owner, std::string_view type, std::string_view key)>;

// The longest push body, in bytes, before "..." is added.
constexpr size_t kPushBodyBytes = 160;
constexpr std::string_view kNewMessageText = "Новое сообщение";

std::vector<ChatPushNotice> PlanChatPushes(const std::vector<Proto::Message>& batch, int64_t me,
                                           const std::unordered_set<std::string>& alreadyStored,
                                           const ClientContainer& clients,
                                           const ConferenceContainer& conferences,
                                           const UserList& users, const MuteLookup& muted);

// The text cut to at most `limit` bytes on a UTF-8 character boundary, then "..." added; the
// text unchanged when it fits.
std::string CutPushBody(std::string_view text, size_t limit = kPushBodyBytes);

// One line of plain text for a notice: heading, quote and list markers and code fences
// dropped, images and attachments ("Video:", "Audio:", "File:") captioned with their names,
// links replaced by their text, emphasis unwrapped, white space collapsed and lines joined
// with " · ". Lines longer than a notice could show are cut before the markup is read.
std::string PushPlainText(std::string_view text);

}  // namespace Processor
