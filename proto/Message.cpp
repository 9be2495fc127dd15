/*
 * Holds the chat message record: its construction and copying, its JSON form, and the tests that
 * tell reaction and transcript payloads from ordinary text. Two atomic flags cache the transcript
 * answer, and since atomics cannot be copied, the copy and move operations are written out by hand
 * and finish with CopyCache. A new wire field therefore has to be added to the constructors, move
 * assignment, equality, SerializeTo and Parse. The payload tests share PayloadTypeIs, which parses
 * the text only if it starts like an object.
 */
#include "proto/Message.h"

#include <utility>

#include "common/JsonParse.h"
#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/Keys.h"

namespace Proto {

// Copies the viewed texts into the record's own strings, so the arguments need not outlive the
// call. The cache flags start false, leaving the transcript test to the first IsTranscriptMessage
// call.
Message::Message(std::string_view guid, int64_t dt, MessageType type, int64_t author_id,
                 std::string_view author_name, int64_t sender_id, std::string_view sender_name,
                 int64_t subscriber_id, std::string_view subscriber_name,
                 std::string_view conference_tag, std::string_view conference_name,
                 MessageStatus status, std::string_view text, int32_t call_duration,
                 CallResult call_result, std::string_view preview, std::string_view data,
                 std::string_view url)
    : guid(guid),
      dt(dt),
      type(type),
      author_id(author_id),
      author_name(author_name),
      sender_id(sender_id),
      sender_name(sender_name),
      subscriber_id(subscriber_id),
      subscriber_name(subscriber_name),
      conference_tag(conference_tag),
      conference_name(conference_name),
      status(status),
      text(text),
      call_duration(call_duration),
      call_result(call_result),
      preview(preview),
      data(data),
      url(url) {}

// is_transcript is stored before transcript_cached is released, so a reader that sees the
// flag set sees the answer too.
void Message::CopyCache(const Message& other) noexcept {
    // Acquire pairs with the release store in IsTranscriptMessage, so another thread may be
    // filling the cache of the source while it is copied. If the flag is not yet seen, the copy
    // just starts without an answer and computes its own.
    const bool cached = other.transcript_cached.load(std::memory_order_acquire);
    is_transcript.store(cached && other.is_transcript.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    transcript_cached.store(cached, std::memory_order_release);
}

// A member left out of this list would compile and silently take its default in each copy.
Message::Message(const Message& other)
    : guid(other.guid),
      dt(other.dt),
      type(other.type),
      author_id(other.author_id),
      author_name(other.author_name),
      sender_id(other.sender_id),
      sender_name(other.sender_name),
      subscriber_id(other.subscriber_id),
      subscriber_name(other.subscriber_name),
      conference_tag(other.conference_tag),
      conference_name(other.conference_name),
      status(other.status),
      text(other.text),
      call_duration(other.call_duration),
      call_result(other.call_result),
      preview(other.preview),
      data(other.data),
      url(other.url) {
    CopyCache(other);
}

// Being noexcept lets std::vector move messages instead of copying them when it grows.
Message::Message(Message&& other) noexcept
    : guid(std::move(other.guid)),
      dt(other.dt),
      type(other.type),
      author_id(other.author_id),
      author_name(std::move(other.author_name)),
      sender_id(other.sender_id),
      sender_name(std::move(other.sender_name)),
      subscriber_id(other.subscriber_id),
      subscriber_name(std::move(other.subscriber_name)),
      conference_tag(std::move(other.conference_tag)),
      conference_name(std::move(other.conference_name)),
      status(other.status),
      text(std::move(other.text)),
      call_duration(other.call_duration),
      call_result(other.call_result),
      preview(std::move(other.preview)),
      data(std::move(other.data)),
      url(std::move(other.url)) {
    // Works after the text has been moved out, because it reads only the two flags of the source.
    CopyCache(other);
}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        // Copying the strings may throw, so it happens in a temporary. The move that follows
        // cannot throw, and a failed copy leaves the target as it was.
        Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Message& Message::operator=(Message&& other) noexcept {
    // Moving a string onto itself leaves its content unspecified, hence the early return.
    if (this == &other) return *this;
    guid = std::move(other.guid);
    dt = other.dt;
    type = other.type;
    author_id = other.author_id;
    author_name = std::move(other.author_name);
    sender_id = other.sender_id;
    sender_name = std::move(other.sender_name);
    subscriber_id = other.subscriber_id;
    subscriber_name = std::move(other.subscriber_name);
    conference_tag = std::move(other.conference_tag);
    conference_name = std::move(other.conference_name);
    status = other.status;
    text = std::move(other.text);
    call_duration = other.call_duration;
    call_result = other.call_result;
    preview = std::move(other.preview);
    data = std::move(other.data);
    url = std::move(other.url);
    CopyCache(other);
    return *this;
}

// Written by hand because a defaulted comparison would need to compare the atomics, which have no
// equality operator of their own to offer it. A cached and an uncached record with the same fields
// are equal.
bool Message::operator==(const Message& o) const {
    return guid == o.guid && dt == o.dt && type == o.type && author_id == o.author_id &&
           author_name == o.author_name && sender_id == o.sender_id &&
           sender_name == o.sender_name && subscriber_id == o.subscriber_id &&
           subscriber_name == o.subscriber_name && conference_tag == o.conference_tag &&
           conference_name == o.conference_name && status == o.status && text == o.text &&
           call_duration == o.call_duration && call_result == o.call_result &&
           preview == o.preview && data == o.data && url == o.url;
}

// Assigning a fresh record also resets the cache, since CopyCache takes over its false flags.
void Message::Clear() { *this = Message(); }

void Message::SerializeTo(std::string& out) const {
    // Text, not OptText, for the guid: the key is written even when the guid is empty, matching
    // Parse, which requires it.
    JsonWriter(out)
        .BeginObject()
        .Text(GUID, guid)
        .OptNumber(DT, dt)
        .OptNumber(TYPE, type)
        .OptNumber(AUTHOR_ID, author_id)
        .OptText(AUTHOR_NAME, author_name)
        .OptNumber(SENDER_ID, sender_id)
        .OptText(SENDER_NAME, sender_name)
        .OptNumber(SUBSCRIBER_ID, subscriber_id)
        .OptText(SUBSCRIBER_NAME, subscriber_name)
        .OptText(CONFERENCE_TAG, conference_tag)
        .OptText(CONFERENCE_NAME, conference_name)
        .OptNumber(STATUS, status)
        .OptText(TEXT, text)
        .OptNumber(CALL_RESULT, call_result)
        .OptNumber(CALL_DURATION, call_duration)
        .OptText(PREVIEW, preview)
        .OptText(DATA, data)
        .OptText(URL, url)
        .EndObject();
}

std::string Message::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

bool Message::Parse(const JsonObject& o) {
    // Read before the rest, so a record without a guid is refused while the other fields are still
    // untouched. Keys that are absent further down keep whatever the record held.
    ReadRequired(o, GUID, guid);
    Read<uint64_t>(o, DT, dt);
    Read<int32_t>(o, TYPE, type);
    Read(o, AUTHOR_ID, author_id);
    Read(o, AUTHOR_NAME, author_name);
    Read(o, SENDER_ID, sender_id);
    Read(o, SENDER_NAME, sender_name);
    Read(o, SUBSCRIBER_ID, subscriber_id);
    Read(o, SUBSCRIBER_NAME, subscriber_name);
    Read(o, CONFERENCE_TAG, conference_tag);
    Read(o, CONFERENCE_NAME, conference_name);
    Read<uint32_t>(o, STATUS, status);
    Read(o, TEXT, text);
    Read<uint32_t>(o, CALL_RESULT, call_result);
    Read<int32_t>(o, CALL_DURATION, call_duration);
    Read(o, PREVIEW, preview);
    Read(o, DATA, data);
    Read(o, URL, url);
    return true;
}

namespace {

// The "type" member of a payload object, or nothing when the text is not one JSON object
// whose "type" (absent counts as "") is a string.
bool PayloadTypeIs(std::string_view text, std::string_view a, std::string_view b) noexcept {
    // Plain chat text is not an object: skip the parser for it. JSON white space is exactly
    // these four bytes.
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    // Empty or blank text ends the loop at text.size(), and testing that first keeps text[i] in
    // range. "hello" and "[1]" stop here, while "  {..." goes on to the parser.
    if (i == text.size() || text[i] != '{') return false;
    // The function is noexcept, so an exception that got past this block would end the process.
    try {
        nlohmann::json doc;
        // The object check also guarantees that the get_ptr below returns a non-null pointer to
        // dereference.
        if (!Common::ParseJson(text, doc) || !doc.is_object()) return false;
        const nlohmann::json* type = Find(*doc.get_ptr<const JsonObject*>(), PAYLOAD_TYPE);
        std::string_view tag;
        if (type != nullptr) {
            // A tag of another kind, as in {"type":14}, is a plain no and not an error.
            if (!type->is_string()) return false;
            // Only a view into doc, which is why the comparison is made before doc goes out of
            // scope.
            tag = *type->get_ptr<const std::string*>();
        }
        return tag == a || tag == b;
    } catch (...) {
        return false;  // out of memory while parsing: not a payload we can tell
    }
}

}  // namespace

bool IsReactionMessageText(std::string_view text) noexcept {
    return PayloadTypeIs(text, REACTION_PAYLOAD_TYPE, CONFERENCE_REACTION_PAYLOAD_TYPE);
}

bool IsReactionMessage(const Message& message) noexcept {
    // The type is compared first, so messages of other kinds cost no parsing.
    return message.type == MessageType::Reaction && IsReactionMessageText(message.text);
}

bool IsTranscriptMessageText(std::string_view text) noexcept {
    // The helper compares against two tags, and with a single one to look for it is passed twice.
    return PayloadTypeIs(text, TRANSCRIPT_PAYLOAD_TYPE, TRANSCRIPT_PAYLOAD_TYPE);
}

bool IsTranscriptMessage(const Message& message) noexcept {
    // Seeing true through this acquire load makes the earlier store to is_transcript visible, so
    // the relaxed load that follows returns the finished answer.
    if (message.transcript_cached.load(std::memory_order_acquire))
        return message.is_transcript.load(std::memory_order_relaxed);
    // Two threads may both get here before the flag is set. They parse the same text and store the
    // same answer, so no lock is needed. The answer belongs to the text as it stood at this first
    // call.
    const bool answer = IsTranscriptMessageText(message.text);
    message.is_transcript.store(answer, std::memory_order_relaxed);
    // Has to stay after the store of the answer: set earlier, the flag could let another thread
    // return the initial false for a transcript.
    message.transcript_cached.store(true, std::memory_order_release);
    return answer;
}

}  // namespace Proto
