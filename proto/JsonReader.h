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
//   - numbers narrower than 64 bits: the exact low bits (two's complement) of the value, a
//     number with a fraction cut toward zero first; false is 0 and true is 1; a flag is a
//     number of a given width (8 bits unless said otherwise) that is not 0;
//   - signed 64-bit numbers (user ids, conference ids, times): the value itself, a fraction
//     cut toward zero; a value outside the signed 64-bit range is refused (type error 302
//     "number out of range for a signed 64-bit field"), never wrapped; booleans refused;
//   - unsigned 64-bit numbers: the value itself, a negative value as its two's complement
//     (-1 reads as 18446744073709551615); a value below -2^63 or from 2^64 up is refused;
//     booleans refused;
//   - a number written as text is not a number, a number is not text.
// Errors are not caught here: fields read before the failing key keep their new values, and
// the caller (in the end the WebSocket session) logs the error and drops the frame.
//
// Every number gives a defined result or an error: a floating value never reaches a C++
// float-to-integer cast outside the target's range (undefined behaviour on outside input).
//
//   bool Record::Parse(const JsonObject& o) {   // a value record (fields for illustration)
//       ReadRequired(o, ID, id);                  // int64_t field, read as int64_t
//       Read(o, TAG, tag);                        // std::string field
//       Read(o, GRANTS, grants);                  // uint32_t field
//       Read(o, DELETED, deleted);                // bool field: an 8-bit flag
//       Read<uint32_t>(o, TEMP, temp);            // bool field read as a 32-bit flag
//       Read<uint64_t>(o, DT, dt);                // int64_t time read as uint64_t
//       ReadRecords(o, MEMBERS, members, true);   // list of records, required
//       return true;
//   }
// Ids (users, conferences, groups) are int64_t fields read as int64_t, the default: never
// Read<uint32_t> or Read<uint64_t>, which would let 4294967301 name user 5 or wrap to -1.
// Lower-level pieces for shapes of their own: Find / At (lookup), ToNumber<T>, ToText,
// ToObject (one value), ForEachElement (a list value).
//
// A command record reads its whole frame:
//
//   bool Command::Parse(std::string_view frame) {
//       return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
//           Read(body, BITRATE, bitrate);
//       });
//   }
//
// which is, spelt out:
//
//       nlohmann::json doc;
//       if (!ParseFrame(NAME, frame, doc)) return false;   // logged syntax error
//       const JsonObject* body = AsObject(FrameBody(doc, NAME));
//       if (body == nullptr) return true;                    // not an object: read nothing
//       Read(*body, BITRATE, bitrate);
//       return true;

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

// The member of a value that must be an object, the way the library's json::at(key) looks it
// up: a value that is not an object throws type error 304 "cannot use at() with <type>", a
// missing member out-of-range error 403 "key '<key>' not found".
const nlohmann::json& AtMember(const nlohmann::json& value, std::string_view key);

// --- Errors, as the library raises them.
[[noreturn]] void ThrowTypeError(std::string_view expected, const nlohmann::json& value);

// --- Conversion of one present value.

// A number outside the range of a 64-bit field: type error 302 "number out of range for a
// signed 64-bit field" (or "... unsigned ...").
[[noreturn]] void ThrowRangeError(bool signedTarget, const nlohmann::json& value);

namespace detail {
// The low 64 bits (two's complement) of the value cut toward zero, exact for every finite
// double (1e300 gives 0, -1.5 gives 2^64 - 1).
uint64_t LowBits(double value) noexcept;
// The value cut toward zero, when that lies in [-2^63, 2^63); else a range error.
int64_t ToInt64(double value, const nlohmann::json& context);
// The value cut toward zero as 64 bits (two's complement), when it lies in [-2^63, 2^64);
// else a range error.
uint64_t ToUInt64(double value, const nlohmann::json& context);
}  // namespace detail

// An integer of type T (any width, signed or unsigned, not bool), by the rules above.
template <typename T>
T ToNumber(const nlohmann::json& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using value_t = nlohmann::json::value_t;
    constexpr bool kWide = sizeof(T) == 8;
    switch (value.type()) {
        case value_t::number_integer:
            // Signed to unsigned conversion is modular; to a narrower signed type too (C++20).
            return static_cast<T>(*value.get_ptr<const nlohmann::json::number_integer_t*>());
        case value_t::number_unsigned: {
            const uint64_t u = *value.get_ptr<const nlohmann::json::number_unsigned_t*>();
            if constexpr (kWide && std::is_signed_v<T>) {
                if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    ThrowRangeError(true, value);
            }
            return static_cast<T>(u);
        }
        case value_t::number_float: {
            const double d = *value.get_ptr<const nlohmann::json::number_float_t*>();
            if constexpr (kWide && std::is_signed_v<T>) return detail::ToInt64(d, value);
            if constexpr (kWide && !std::is_signed_v<T>) return detail::ToUInt64(d, value);
            return static_cast<T>(detail::LowBits(d));
        }
        case value_t::boolean:
            if constexpr (!kWide)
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

// The object's members, or null when the value is not an object (for readers that read nothing
// from a value of another type).
inline const JsonObject* AsObject(const nlohmann::json& value) noexcept {
    return value.is_object() ? value.get_ptr<const JsonObject*>() : nullptr;
}

// The object's members; a value that is not an object is refused the way json::at refuses it:
// type error 304 "cannot use at() with <type>".
const JsonObject& ToObjectForAt(const nlohmann::json& value);

// A booleans-only field (a JSON true or false, nothing else): type error 302 "type must be
// boolean, but is <type>" otherwise.
inline bool ToBool(const nlohmann::json& value) {
    if (!value.is_boolean()) ThrowTypeError("boolean", value);
    return *value.get_ptr<const nlohmann::json::boolean_t*>();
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

// Reads a member of a value that must be an object (see AtMember: 304 / 403 errors).
template <typename As = void, typename Field>
void ReadAt(const nlohmann::json& value, std::string_view key, Field& field) {
    Assign<As>(AtMember(value, key), field);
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

// Appends one record per element of a list value (each element must be an object), keeping
// those whose Parse returns true.
template <typename Record>
void AppendRecords(const nlohmann::json& list, std::vector<Record>& records) {
    if (list.is_array()) records.reserve(records.size() + list.size());
    ForEachElement(list, [&records](const nlohmann::json& e) {
        Record record;
        if (record.Parse(ToObject(e))) records.push_back(std::move(record));
    });
}

// --- Command frames.

// Parses a whole frame (RFC 8259, no comments). On a syntax error logs on "Error" at level
// critical "proto::<name> :: error parse json (byte: <n>, what: <description>)" and returns
// false. The description never quotes the frame's text (it may carry a password).
bool ParseFrame(std::string_view name, std::string_view frame, nlohmann::json& doc);

// An exception's text fit for a log line: the library's parse errors end in "; last read:
// '<frame text>'", which may quote a password or token; that part is cut off.
std::string DescribeError(const std::exception& e);

// The envelope's value: the top level must be an object (else type error 302) holding the
// member `name`, compared exactly (else std::out_of_range("map::at")).
const nlohmann::json& FrameBody(const nlohmann::json& doc, std::string_view name);

// Parses a whole frame and runs read(body) on the command's object; a value under the name
// that is not an object reads nothing. False after a logged syntax error (ParseFrame), else
// true; a missing envelope and the faults of read throw.
template <typename ReadMembers>
bool ParseObjectFrame(std::string_view name, std::string_view frame, ReadMembers&& read) {
    nlohmann::json doc;
    if (!ParseFrame(name, frame, doc)) return false;
    if (const JsonObject* body = AsObject(FrameBody(doc, name))) read(*body);
    return true;
}

}  // namespace Proto
