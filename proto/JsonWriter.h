#pragma once

#include <cassert>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/JSONSymbolsScreener.h"

// Hand-written JSON for the client protocol. Every record writes itself by appending to one
// std::string: no JSON document is built and no temporary strings are made.
//
// The rules every writer follows:
//   - keys in the fixed order of the record, no white space anywhere, no trailing comma;
//   - a field holding its record's "not set" value is left out entirely (no key, no null);
//   - text values always go through Common::JSON::Screen (control bytes, '"', '\\' and '/'
//     escaped, invalid UTF-8 replaced), keys are constants and are written as they are;
//   - integers in decimal, signed or unsigned as the field's C++ type is, enumerations as
//     their underlying integer, never quoted;
//   - a set flag is the number 1; an unset flag is left out.
//
// A command frame is {"<wire name>":{members}} or {"<wire name>":[elements]}:
//
//   std::string Command::Serialize() const {
//       return JsonWriter::Frame(NAME, [this](JsonWriter& w) {   // {"set_max_bitrate":{ .. }}
//           w.Number(BITRATE, bitrate);            // always written
//           w.OptText(TAG, tag);                   // left out when empty
//           w.OptNumber(OWNER_ID, owner_id, -1);   // left out when -1
//           w.OptFlag(DELETED, deleted);           // 1 when true, else left out
//           w.Records(MEMBERS, members);           // [{..},{..}] via Member::SerializeTo
//       });
//   }
//
// (JsonWriter::Frame is BeginFrame(NAME), the members, EndFrame() on one string.)
//
// A list frame ({"contact_list":[{..},{..}]}):
//
//       w.BeginListFrame(NAME);
//       for (const Member& m : members) w.Element(m);   // or w.Element("text") for strings
//       w.EndListFrame();
//
// A value record offers SerializeTo(std::string&) (appends its object) beside Serialize(), so
// that nested records are written into the frame's string directly.
//
// The writer tracks only where commas go; it does not check that the caller closes what it
// opens (an assert does in debug builds).
namespace Proto {

// The text between double quotes. Escapes nothing: pass a key constant or text that
// Common::JSON::Screen has already escaped.
std::string quot(std::string_view text);

// Appends quot(text) to out.
inline void QuotAppend(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

// Numbers a writer accepts: integers of any width and enumerations over them (not bool).
template <typename T>
concept JsonNumber = (std::integral<T> && !std::same_as<T, bool>) || std::is_enum_v<T>;

// Records that can append their JSON object text to a string (the value records).
template <typename R>
concept JsonRecord = requires(const R& r, std::string& out) {
    r.SerializeTo(out);
};

class JsonWriter {
public:
    // Appends to out, which may already hold text (records nest by sharing one string).
    explicit JsonWriter(std::string& out) noexcept : out_(out) {}

    // --- Structure. The keyed forms open a member of the current object; the others open the
    // top-level value or the next element of the current array.
    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& BeginObject(std::string_view key) { return Key(key).Push('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& BeginArray(std::string_view key) { return Key(key).Push('['); }
    JsonWriter& EndArray() { return Close(']'); }

    // {"<name>":{   ...   }}  and  {"<name>":[   ...   ]}
    JsonWriter& BeginFrame(std::string_view name) { return BeginObject().BeginObject(name); }
    JsonWriter& EndFrame() { return EndObject().EndObject(); }
    JsonWriter& BeginListFrame(std::string_view name) { return BeginObject().BeginArray(name); }
    JsonWriter& EndListFrame() { return EndArray().EndObject(); }

    // --- Members written always.
    template <JsonNumber T>
    JsonWriter& Number(std::string_view key, T value) {
        Key(key);
        AppendNumber(value);
        return *this;
    }
    JsonWriter& Text(std::string_view key, std::string_view text) {
        Key(key);
        AppendText(text);
        return *this;
    }
    // The number 1 or 0 (for records that write a flag always).
    JsonWriter& Bit(std::string_view key, bool value) {
        Key(key);
        out_.push_back(value ? '1' : '0');
        return *this;
    }
    // The literal true or false (for records that write a flag as a JSON boolean).
    JsonWriter& Bool(std::string_view key, bool value) {
        Key(key);
        out_.append(value ? "true" : "false");
        return *this;
    }
    // Text quoted but NOT escaped: only for values known to need no escaping (or records whose
    // wire format demands the raw text).
    JsonWriter& RawText(std::string_view key, std::string_view text) {
        Key(key);
        QuotAppend(out_, text);
        return *this;
    }
    // Any ready JSON value text, inline (an object built elsewhere).
    JsonWriter& Raw(std::string_view key, std::string_view json) {
        Key(key);
        out_.append(json);
        return *this;
    }

    // --- Members left out when they hold the "not set" value.
    template <JsonNumber T>
    JsonWriter& OptNumber(std::string_view key, T value, std::type_identity_t<T> unset = T{}) {
        if (value != unset) Number(key, value);
        return *this;
    }
    JsonWriter& OptText(std::string_view key, std::string_view text) {
        if (!text.empty()) Text(key, text);
        return *this;
    }
    JsonWriter& OptFlag(std::string_view key, bool value) {
        if (value) {
            Key(key);
            out_.push_back('1');
        }
        return *this;
    }

    // --- Nested value records: the record's own object text, inline.
    template <JsonRecord R>
    JsonWriter& Record(std::string_view key, const R& record) {
        Key(key);
        record.SerializeTo(out_);
        return *this;
    }
    // A list of records as an array; an empty list gives [].
    template <JsonRecord R>
    JsonWriter& Records(std::string_view key, const std::vector<R>& records) {
        BeginArray(key);
        for (const R& r : records) Element(r);
        return EndArray();
    }
    // A whole frame, {"<name>":{members}}: members(w) writes the members. For the commands
    // whose members are written by hand.
    template <typename WriteMembers>
    static std::string Frame(std::string_view name, WriteMembers&& members) {
        std::string out;
        JsonWriter w(out);
        w.BeginFrame(name);
        members(w);
        w.EndFrame();
        return out;
    }
    // A whole list frame, {"<name>":[record,...]}, for the commands that carry a list of records.
    template <JsonRecord R>
    static std::string RecordListFrame(std::string_view name, const std::vector<R>& records) {
        std::string out;
        JsonWriter w(out);
        w.BeginListFrame(name);
        for (const R& r : records) w.Element(r);
        w.EndListFrame();
        return out;
    }
    // The same, left out entirely when the list is empty.
    template <JsonRecord R>
    JsonWriter& OptRecords(std::string_view key, const std::vector<R>& records) {
        if (!records.empty()) Records(key, records);
        return *this;
    }

    // --- Elements of the current array.
    template <JsonRecord R>
    JsonWriter& Element(const R& record) {
        Comma();
        record.SerializeTo(out_);
        return *this;
    }
    template <JsonNumber T>
    JsonWriter& Element(T value) {
        Comma();
        AppendNumber(value);
        return *this;
    }
    JsonWriter& Element(std::string_view text) {
        Comma();
        AppendText(text);
        return *this;
    }
    JsonWriter& RawElement(std::string_view json) {
        Comma();
        out_.append(json);
        return *this;
    }

    // The string being written to.
    std::string& Out() noexcept { return out_; }

    // Appends a number / an escaped, quoted text at the current position, with no key and no
    // comma: building blocks for writers that lay out text of their own.
    template <JsonNumber T>
    void AppendNumber(T value) {
        if constexpr (std::is_enum_v<T>) {
            AppendNumber(static_cast<std::underlying_type_t<T>>(value));
        } else {
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, value);
            out_.append(buf, res.ptr);
        }
    }
    void AppendText(std::string_view text) {
        out_.push_back('"');
        Common::JSON::ScreenAppend(out_, text);
        out_.push_back('"');
    }

private:
    static constexpr int kMaxDepth = 64;

    void Comma() {
        const uint64_t bit = uint64_t{1} << depth_;
        if (written_ & bit) out_.push_back(',');
        written_ |= bit;
    }
    JsonWriter& Key(std::string_view key) {
        Comma();
        out_.push_back('"');
        out_.append(key);
        out_.append("\":", 2);
        return *this;
    }
    JsonWriter& Open(char c) {
        Comma();
        return Push(c);
    }
    JsonWriter& Push(char c) {
        out_.push_back(c);
        assert(depth_ + 1 < kMaxDepth);
        ++depth_;
        written_ &= ~(uint64_t{1} << depth_);
        return *this;
    }
    JsonWriter& Close(char c) {
        assert(depth_ > 0);
        out_.push_back(c);
        --depth_;
        return *this;
    }

    std::string& out_;
    uint64_t written_ = 0;  // bit d: the container at depth d already holds an entry
    int depth_ = 0;
};

}  // namespace Proto
