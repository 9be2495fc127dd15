/*
 * Checks how the result of a record's Parse is put into words: "ok" for true, "false" for false,
 * and the exception's text when it throws, at three levels of detail. A small record that can end
 * in each of these ways drives the tests. The same wording is then checked through the helpers
 * that write a record back and that run tables of reads.
 */
#include "support/ParseOutcome.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace {

using mvtest::ErrorText;

// A record that reads one number, as the protocol records read theirs: at() on the parsed
// object, get<> on the value; a map's at() for a member looked up outside the document.
struct Number {
    int value = 0;
    bool Parse(std::string_view text) {
        // With exceptions off, bad syntax such as "{" yields a discarded value and so false; the
        // throws tested here come from the lookups below.
        const auto doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_discarded()) return false;
        // The map is empty, so at() throws before the comparison. This gives an exception from
        // outside the JSON library, with no bracketed prefix to strip, so all three forms agree.
        if (doc.is_string()) return std::map<std::string, int>().at(doc.get<std::string>()) > 0;
        // Throws 304 on an array, 403 on a missing key and 302 on a value that is no number, each
        // before value is assigned.
        value = doc.at("n").get<int>();
        return true;
    }
    std::string Serialize() const { return "{\"n\":" + std::to_string(value) + "}"; }
};

TEST(ParseOutcomeTest, ErrorForms) {
    struct Case {
        const char* input;
        std::string full, numbered, message;
    };
    const Case kCases[] = {
        {R"({"n":5})", "ok", "ok", "ok"},
        {"{", "false", "false", "false"},
        {R"("x")", "map::at", "map::at", "map::at"},
        {R"({"n":"5"})", "[json.exception.type_error.302] type must be number, but is string",
         "302 type must be number, but is string", "type must be number, but is string"},
        {R"([1])", "[json.exception.type_error.304] cannot use at() with array",
         "304 cannot use at() with array", "cannot use at() with array"},
        {R"({})", "[json.exception.out_of_range.403] key 'n' not found", "403 key 'n' not found",
         "key 'n' not found"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.input);
        Number n;
        EXPECT_EQ(mvtest::ParseOutcome(n, std::string_view(c.input), ErrorText::Full), c.full);
        EXPECT_EQ(mvtest::ParseOutcome(n, std::string_view(c.input), ErrorText::Numbered),
                  c.numbered);
        EXPECT_EQ(mvtest::ParseOutcome(n, std::string_view(c.input), ErrorText::Message),
                  c.message);
    }
    // The extra member "m" disappears because Serialize writes only what Parse kept.
    EXPECT_EQ(mvtest::Reserialize<Number>(std::string_view(R"({"n":7,"m":1})"), ErrorText::Full),
              R"({"n":7})");
    EXPECT_EQ(mvtest::Reserialize<Number>(std::string_view("[]"), ErrorText::Numbered),
              "error: 304 cannot use at() with array");
}

TEST(ParseOutcomeTest, ReadTables) {
    const mvtest::ReadCase<int> kCases[] = {
        {R"({"n":5})", "ok", 5},
        {R"({"n":"5"})", "302 type must be number, but is string", 0},
    };
    mvtest::CheckReads<Number>(
        std::span<const mvtest::ReadCase<int>>(kCases), [](const Number& n) { return n.value; },
        ErrorText::Numbered);
}

}  // namespace
