#pragma once

// The one entry point for JSON text that comes from outside the process (WebSocket frames,
// HTTP bodies, worker-node messages, tokens, replies of outbound calls). It refuses text nested
// deeper than a limit before building anything deep: the library copies and serializes
// documents recursively, so one deep value would otherwise overflow the stack.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace Common {

// Arrays and objects inside one another, counting the outermost one. Client frames nest four
// or five levels; 64 leaves room for any record we read.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonParseError {
    std::size_t byte = 0;  // 1-based position where parsing stopped, 0 when unknown
    std::string what;      // short, never quotes the text (it may carry a credential)
};

// Parses RFC 8259 text (no comments) into doc. False on a syntax error, a number out of the
// double range or nesting deeper than maxDepth; doc is then left null and error, when given,
// says why. Never throws for bad input (only std::bad_alloc may escape).
bool ParseJson(std::string_view text, nlohmann::json& doc, JsonParseError* error = nullptr,
               std::size_t maxDepth = kMaxJsonDepth);

// A library error's text fit for a log line: its words without what it quotes of the input
// ("; last read: '...'", "number overflow parsing '<the number>'", which may be a credential or
// megabytes long), at most 200 bytes.
std::string DescribeJsonError(std::string what);

// The 1-based byte at which the text's nesting first exceeds maxDepth (brackets inside strings
// do not count), or 0 when it never does.
std::size_t FindExcessNesting(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace Common
