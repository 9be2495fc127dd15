#pragma once

// Helpers shared by the administration API record tests: the outcome of Parse in numbered form,
// and the conversion table each member type is held to.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/ParseOutcome.h"

namespace ApiTest {

// "ok", "false", "map::at", or "<library error id> <message>".
template <typename Cmd>
std::string Outcome(Cmd& cmd, std::string_view body) {
    return mvtest::ParseOutcome(cmd, body, mvtest::ErrorText::Numbered);
}

inline const std::string kNotNumber = "302 type must be number, but is ";
inline const std::string kNotString = "302 type must be string, but is ";
inline const std::string kSignedRange = "302 number out of range for a signed 64-bit field";
inline const std::string kUnsignedRange = "302 number out of range for an unsigned 64-bit field";

// One JSON value given for a member, what Parse gives, and the member as text afterwards.
struct ConversionRow {
    std::string value;
    std::string outcome;
    std::string member;
};

// The table every member of a type is held to; `unset` is the member of a default record.
inline std::vector<ConversionRow> SignedRows(const std::string& unset) {
    return {{"256", "ok", "256"},
            {"-1", "ok", "-1"},
            {"3.9", "ok", "3"},
            {"-3.9", "ok", "-3"},
            {"9223372036854775807", "ok", "9223372036854775807"},
            {R"("7")", kNotNumber + "string", unset},
            {"true", kNotNumber + "boolean", unset},
            {"null", kNotNumber + "null", unset},
            {"18446744073709551615", kSignedRange, unset},
            {"1e30", kSignedRange, unset}};
}
inline std::vector<ConversionRow> Unsigned32Rows(const std::string& unset) {
    return {{"256", "ok", "256"},
            {"-1", "ok", "4294967295"},
            {"3.9", "ok", "3"},
            {"4294967297", "ok", "1"},
            {"4294967298.5", "ok", "2"},
            {"true", "ok", "1"},
            {"false", "ok", "0"},
            {"1e30", "ok", "0"},  // as a double, a multiple of 2^47
            {R"("7")", kNotNumber + "string", unset},
            {"[]", kNotNumber + "array", unset}};
}
inline std::vector<ConversionRow> Unsigned64Rows(const std::string& unset) {
    return {{"256", "ok", "256"},
            {"-1", "ok", "18446744073709551615"},
            {"3.9", "ok", "3"},
            {"18446744073709551615", "ok", "18446744073709551615"},
            {R"("7")", kNotNumber + "string", unset},
            {"true", kNotNumber + "boolean", unset},
            {"1e30", kUnsignedRange, unset}};
}
inline std::vector<ConversionRow> FlagRows(const std::string& unset) {
    return {{"1", "ok", "1"},
            {"true", "ok", "1"},
            {"257", "ok", "1"},
            {"-1", "ok", "1"},
            {"3.9", "ok", "1"},
            {"0", "ok", "0"},
            {"false", "ok", "0"},
            {"256", "ok", "0"},
            {"0.5", "ok", "0"},
            {"1e30", "ok", "0"},  // as a double, a multiple of 2^47
            {R"("1")", kNotNumber + "string", unset},
            {"null", kNotNumber + "null", unset}};
}
inline std::vector<ConversionRow> TextRows(const std::string& unset) {
    return {{R"("x")", "ok", "x"},
            {R"("")", "ok", ""},
            {R"("a\u0000b")", "ok", std::string("a\0b", 3)},
            {"256", kNotString + "number", unset},
            {"-1", kNotString + "number", unset},
            {"3.9", kNotString + "number", unset},
            {"1e30", kNotString + "number", unset},
            {"null", kNotString + "null", unset},
            {"{}", kNotString + "object", unset}};
}

template <typename T>
std::string AsText(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "1" : "0";
    } else {
        return std::to_string(value);
    }
}

// Reads {"<key>":<value>} into a default record for each row.
template <typename Cmd, typename Member>
void CheckConversions(std::string_view key, Member Cmd::*member,
                      const std::vector<ConversionRow>& rows) {
    for (const ConversionRow& row : rows) {
        const std::string body = "{\"" + std::string(key) + "\":" + row.value + "}";
        SCOPED_TRACE(body);
        Cmd cmd;
        EXPECT_EQ(Outcome(cmd, body), row.outcome);
        EXPECT_EQ(AsText(cmd.*member), row.member);
    }
}

}  // namespace ApiTest
