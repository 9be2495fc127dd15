#pragma once

// Readers of the client protocol: values out of already parsed JSON (nlohmann::json), by one
// set of rules. This header pulls in <nlohmann/json.hpp>: include it from .cpp files only.
//
// The rules every reader follows:
//   - a key is present when the object has a member of exactly that name, whatever its value,
//     null included; an absent optional key leaves its field unchanged; unknown keys are
//     ignored;
//   - an absent required key throws std::out_of_range("map::at");
//   - a present value of a type its field does not take throws the library's type error 302,
//     "type must be number, but is <type>", "... string ..." or "... object ...", where <type>
//     is "null", "boolean", "string", "array", "object" or "number";
//   - numbers: integers are taken as 64-bit and cut to the field's width (two's complement);
//     a number with a fraction is cut toward zero first; 64-bit fields refuse booleans,
//     narrower ones take false as 0 and true as 1; a flag is a number of a given width
//     (8 bits unless said otherwise) that is not 0;
//   - a number written as text is not a number, a number is not text.
// Errors are not caught here: fields read before the failing key keep their new values, and
// the caller (in the end the WebSocket session) logs the error and drops the frame.
//
// Every number gives a defined result: a fraction too large for 64 bits saturates instead of
// being cast (which would be undefined behaviour on outside input).
//
//   bool Record::Parse(const JsonObject& o) {   // a value record (fields for illustration)
//       ReadRequired(o, ID, id);                  // int64_t field, read as int64_t
//       Read(o, TAG, tag);                        // std::string field
//       Read(o, GRANTS, grants);                  // uint32_t field
//       Read(o, DELETED, deleted);                // bool field: an 8-bit flag
//       Read<uint32_t>(o, TEMP, temp);            // bool field read as a 32-bit flag
//       Read<uint64_t>(o, FOUNDER_ID, founder_id); // int64_t field read as uint64_t
//       ReadRecords(o, MEMBERS, members, true);   // list of records, required
//       return true;
//   }
// Lower-level pieces for shapes of their own: Find / At (lookup), ToNumber<T>, ToText,
// ToObject (one value), ForEachElement (a list value).
//
// A command record reads its whole frame:
//
//   bool Command::Parse(std::string_view frame) {
//       nlohmann::json doc;
//       if (!ParseFrame(NAME, frame, doc)) return false;   // logged syntax error
//       const JsonObject& body = ToObject(FrameBody(doc, NAME));
//       Read(body, BITRATE, bitrate);
//       return true;
//   }

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/JsonObject.h"

namespace Proto {

static_assert(std::is_same_v<JsonObject, nlohmann::json::object_t>,
              "JsonObject must be nlohmann::json::object_t");

// --- Lookup.

// The member's value, or null when the object has no member of exactly that name.
inline const nlohmann::json* Find(const JsonObject& object, std::string_view key) noexcept {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

// The member's value; throws std::out_of_range("map::at") when absent.
const nlohmann::json& At(const JsonObject& object, std::string_view key);

// --- Errors, as the library raises them.
[[noreturn]] void ThrowTypeError(std::string_view expected, const nlohmann::json& value);

// --- Conversion of one present value.

namespace detail {
// The 64 bits of a number with a fraction cut toward zero: two's complement for negative
// values; out of the 64-bit range, saturated (to INT64_MIN/MAX for signed targets, to 0 or
// UINT64_MAX for unsigned 64-bit ones).
uint64_t TruncateBits(double value, bool signedTarget) noexcept;
}  // namespace detail

// An integer of type T (any width, signed or unsigned, not bool).
template <typename T>
T ToNumber(const nlohmann::json& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
        case value_t::number_integer:
            return static_cast<T>(*value.get_ptr<const nlohmann::json::number_integer_t*>());
        case value_t::number_unsigned:
            return static_cast<T>(*value.get_ptr<const nlohmann::json::number_unsigned_t*>());
        case value_t::number_float:
            return static_cast<T>(
                detail::TruncateBits(*value.get_ptr<const nlohmann::json::number_float_t*>(),
                                     std::is_signed_v<T> && sizeof(T) == 8));
        case value_t::boolean:
            if constexpr (sizeof(T) < 8)
                return static_cast<T>(*value.get_ptr<const nlohmann::json::boolean_t*>() ? 1 : 0);
            [[fallthrough]];
        default:
            ThrowTypeError("number", value);
    }
}

// The string itself (no copy); type error unless the value is a string.
inline const std::string& ToText(const nlohmann::json& value) {
    if (!value.is_string()) ThrowTypeError("string", value);
    return *value.get_ptr<const std::string*>();
}

// The object's members (no copy); type error unless the value is an object.
inline const JsonObject& ToObject(const nlohmann::json& value) {
    if (!value.is_object()) ThrowTypeError("object", value);
    return *value.get_ptr<const JsonObject*>();
}

// --- Fields. `As` is the wire type the value is read as; by default the field's own type
// (an enumeration's underlying type, an 8-bit number for a bool flag).

template <typename As = void, typename Field>
void Assign(const nlohmann::json& value, Field& field) {
    if constexpr (std::is_same_v<Field, std::string>) {
        static_assert(std::is_void_v<As>);
        field = ToText(value);
    } else if constexpr (std::is_same_v<Field, bool>) {
        using R = std::conditional_t<std::is_void_v<As>, uint8_t, As>;
        field = ToNumber<R>(value) != 0;
    } else if constexpr (std::is_enum_v<Field>) {
        using R = std::conditional_t<std::is_void_v<As>, std::underlying_type_t<Field>, As>;
        field = static_cast<Field>(ToNumber<R>(value));
    } else {
        static_assert(std::is_integral_v<Field>, "unsupported field type");
        using R = std::conditional_t<std::is_void_v<As>, Field, As>;
        field = static_cast<Field>(ToNumber<R>(value));
    }
}

// Reads the member into field when present; returns whether it was present.
template <typename As = void, typename Field>
bool Read(const JsonObject& object, std::string_view key, Field& field) {
    const nlohmann::json* value = Find(object, key);
    if (value == nullptr) return false;
    Assign<As>(*value, field);
    return true;
}

// Reads the member into field; throws std::out_of_range("map::at") when absent.
template <typename As = void, typename Field>
void ReadRequired(const JsonObject& object, std::string_view key, Field& field) {
    Assign<As>(At(object, key), field);
}

// Calls f(element) for each element of a list value: an array's elements in order, an
// object's member values in ascending key order, nothing for null, and the value itself for
// any other value (so that a scalar fails as an element, not as a list).
template <typename F>
void ForEachElement(const nlohmann::json& list, F&& f) {
    if (list.is_array()) {
        for (const nlohmann::json& e : *list.get_ptr<const nlohmann::json::array_t*>()) f(e);
    } else if (list.is_object()) {
        for (const auto& [k, e] : *list.get_ptr<const JsonObject*>()) f(e);
    } else if (!list.is_null()) {
        f(list);
    }
}

// Appends one record per element of the member's list (each element must be an object, read
// by Record::Parse into a default record). Absent: nothing when optional, map::at when
// required. Returns whether the key was present.
template <typename Record>
bool ReadRecords(const JsonObject& object, std::string_view key, std::vector<Record>& list,
                 bool required = false) {
    const nlohmann::json* value = required ? &At(object, key) : Find(object, key);
    if (value == nullptr) return false;
    if (value->is_array()) list.reserve(list.size() + value->size());
    ForEachElement(*value, [&list](const nlohmann::json& e) {
        Record record;
        record.Parse(ToObject(e));
        list.push_back(std::move(record));
    });
    return true;
}

// --- Command frames.

// Parses a whole frame (RFC 8259, no comments). On a syntax error logs on "Error" at level
// critical "proto::<name> :: error parse json (byte: <n>, what: <description>)" and returns
// false. The description never quotes the frame's text (it may carry a password).
bool ParseFrame(std::string_view name, std::string_view frame, nlohmann::json& doc);

// The envelope's value: the top level must be an object (else type error 302) holding the
// member `name`, compared exactly (else std::out_of_range("map::at")).
const nlohmann::json& FrameBody(const nlohmann::json& doc, std::string_view name);

}  // namespace Proto
