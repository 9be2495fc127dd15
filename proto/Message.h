#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/JsonObject.h"

namespace Proto {

// Message kind. Values without a name here are carried and stored unchanged.
enum class MessageType : int32_t {
    Undefined = 0,
    Typing = 11,    // typing notice: relayed, never stored; carries status New
    Reaction = 14,  // text is a reaction payload; left out of message counts
};

enum class MessageStatus : int32_t {
    Undefined = 0,
    New = 1,
    Sent = 2,       // stored; the private recipient is offline
    Delivered = 3,  // the private recipient is online, or a conference message
    Read = 4,
    Edited = 5,
    Deleted = 6,  // deletion notices carry empty text, preview and url
};

// Outcome of a call a message records: carried unchanged, no value has a meaning here.
enum class CallResult : int32_t { Undefined = 0 };

// One chat message or chat event (text, edit, deletion, receipt, typing notice, reaction,
// transcript): an element of "delivery_messages" in both directions. A plain value, apart
// from the transcript answer it caches (see IsTranscriptMessage).
struct Message {
    std::string guid;  // chosen by the sending client; always written
    int64_t dt = 0;    // seconds since the Unix epoch
    MessageType type = MessageType::Undefined;
    int64_t author_id = 0;
    std::string author_name;
    int64_t sender_id = 0;
    std::string sender_name;
    int64_t subscriber_id = 0;  // recipient of a private message
    std::string subscriber_name;
    std::string conference_tag;  // empty for a private message
    std::string conference_name;
    MessageStatus status = MessageStatus::Undefined;
    std::string text;  // the text, or a JSON payload (reaction, transcript)
    int32_t call_duration = 0;
    CallResult call_result = CallResult::Undefined;
    std::string preview;
    std::string data;
    std::string url;
    // Transcript cache, not on the wire: IsTranscriptMessage fills it once. Atomic, so that
    // several threads may test one shared record; copies carry it, Clear resets it.
    mutable std::atomic<bool> transcript_cached{false};
    mutable std::atomic<bool> is_transcript{false};

    Message() = default;
    Message(std::string_view guid, int64_t dt, MessageType type, int64_t author_id,
            std::string_view author_name, int64_t sender_id, std::string_view sender_name,
            int64_t subscriber_id, std::string_view subscriber_name,
            std::string_view conference_tag, std::string_view conference_name, MessageStatus status,
            std::string_view text, int32_t call_duration, CallResult call_result,
            std::string_view preview, std::string_view data, std::string_view url);
    Message(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;
    ~Message() = default;

    // Every field back to its default, the cache included.
    void Clear();

    // One JSON object: "guid" always, other fields when set; "call_result" comes before
    // "call_duration".
    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

    // Reads "guid" (required), then the other keys when present; the cache is not touched.
    // Returns true, or throws (see proto/JsonReader.h).
    bool Parse(const JsonObject& object);

    // Equality of the wire fields (the cache is ignored).
    bool operator==(const Message& other) const;

private:
    void CopyCache(const Message& other) noexcept;
};

// Whether text is a reaction payload: one JSON object (white space around allowed) whose
// "type" member is the string "mv.reaction.v1" or "mv.conference.reaction.v1". Never throws.
bool IsReactionMessageText(std::string_view text) noexcept;

// type 14 and a reaction payload as text (the text is parsed only for type 14).
bool IsReactionMessage(const Message& message) noexcept;

// Whether text is a transcript payload: as above, with "type" equal to "transcript".
bool IsTranscriptMessageText(std::string_view text) noexcept;

// IsTranscriptMessageText of the message's text, whatever its type; computed once per record
// and cached. Safe to call from several threads on one record (as long as none of them
// changes the record).
bool IsTranscriptMessage(const Message& message) noexcept;

}  // namespace Proto
