/*
 * Copies a frame for logging in one forward pass and puts a mask in place of the values of
 * credential members. Each quoted string is skipped as a unit; if a colon follows it, it is a
 * member name and IsCredentialKey judges it by its normalised form. On a match SkipValue finds the
 * end of the value, and copying resumes there. The scan does not build a JSON tree, so it needs no
 * valid input, and its helpers keep their indexes within the text.
 */
#include "proto/Redact.h"

#include <array>
#include <cstdint>

namespace Proto {

namespace {

constexpr std::string_view kMask = "\"***\"";

// Matched anywhere in the name, so "monkey" is masked too because it contains "key".
constexpr std::array<std::string_view, 5> kCredentialParts = {"password", "passwd", "token",
                                                              "secret", "key"};
// Matched against the whole name: "auth" is masked but "author" is not, which is why these are
// kept apart from the substrings.
constexpr std::array<std::string_view, 6> kCredentialNames = {
    "pwd", "auth", "p256dh", "authorization", "credential", "credentials"};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name with its escapes decoded (ASCII \uXXXX only; others kept as written) and ASCII
// letters in lower case.
std::string NormaliseName(std::string_view raw) {
    std::string name;
    name.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            // Here i stands on the 'u' and the digits are at i + 1 to i + 4, so the test keeps the
            // last one inside raw.
            if (e == 'u' && i + 4 < raw.size()) {
                int code = 0;
                bool ok = true;
                for (size_t k = 1; k <= 4; ++k) {
                    const int h = HexValue(raw[i + k]);
                    ok = ok && h >= 0;
                    code = code * 16 + (h < 0 ? 0 : h);
                }
                if (ok && code > 0 && code < 0x80) {
                    c = static_cast<char>(code);
                    i += 4;
                } else {
                    name.push_back('\\');
                    c = e;
                }
            } else {
                c = e;  // \" \\ \/ and the letters of \b \f \n \r \t: none can make a name match
            }
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name.push_back(c);
    }
    return name;
}

// Index just past the string that starts with the quote at `open` (or the end of text).
size_t SkipString(std::string_view text, size_t open) {
    size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            // Steps over the escaped character so that \" does not end the string. This may pass
            // the end of the text, which is why the function returns text.size() after the loop
            // and not i.
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view text, size_t i) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i;
}

// Index just past the value starting at i: a string, a bracketed object or array (strings
// inside skipped), or a bare word up to the next delimiter.
size_t SkipValue(std::string_view text, size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return SkipString(text, i);
    if (text[i] == '{' || text[i] == '[') {
        // Both bracket kinds share one counter. For {"a":[1]} it goes 1, 2, 1, 0 and the index
        // after the last brace is returned; a value that is never closed runs to the end of the
        // text.
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = SkipString(text, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < text.size()) {
        const char c = text[i];
        if (c == ',' || c == '}' || c == ']' || c == '"' || IsBlank(c)) break;
        ++i;
    }
    return i;
}

}  // namespace

bool IsCredentialKey(std::string_view raw_name) {
    const std::string name = NormaliseName(raw_name);
    for (std::string_view part : kCredentialParts) {
        if (name.find(part) != std::string::npos) return true;
    }
    for (std::string_view exact : kCredentialNames) {
        if (name == exact) return true;
    }
    return false;
}

std::string RedactForLog(std::string_view frame, std::size_t max_length) {
    std::string out;
    out.reserve(frame.size());
    size_t i = 0;
    while (i < frame.size()) {
        if (frame[i] != '"') {
            out.push_back(frame[i++]);
            continue;
        }
        const size_t end = SkipString(frame, i);
        out.append(frame.substr(i, end - i));
        const size_t colon = SkipBlanks(frame, end);
        // A lone quote at the end of the frame has length 1; without this test the length end - i
        // - 2 below would wrap around.
        const bool closed = end - i >= 2 && frame[end - 1] == '"';
        if (!closed || colon >= frame.size() || frame[colon] != ':' ||
            !IsCredentialKey(frame.substr(i + 1, end - i - 2))) {
            i = end;
            continue;
        }
        const size_t value = SkipBlanks(frame, colon + 1);
        // Keeps the colon and the blanks around it as they were written.
        out.append(frame.substr(end, value - end));
        out.append(kMask);
        i = SkipValue(frame, value);
    }
    // The cut must come after masking: cutting the frame first could split a name from its value.
    // The dots are added on top of max_length.
    if (max_length > 0 && out.size() > max_length) {
        out.resize(max_length);
        out.append("...");
    }
    return out;
}

}  // namespace Proto
