/*
 * Turns the pieces of a mail into the bytes an SMTP session carries, and holds the small checks on
 * addresses and hosts around that. BuildMessage lays out headers and two Base64 parts; its names,
 * addresses and subject pass through SafeHeader, directly or inside the encoders, so a value
 * cannot start a header line of its own. The boundary is written as given and must be the same
 * throughout one message. DotStuff belongs after BuildMessage and once per message, because it
 * adds the end-of-data line.
 */
#include "processor/notify/MailText.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/Base64.h"
#include "common/Random.h"

namespace Processor::MailText {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kBase64LineLength = 76;
// An encoded word is at most 75 characters (RFC 2047 section 2): "=?UTF-8?B?" and "?=" take 12,
// and 45 bytes make 60 Base64 characters.
constexpr std::size_t kEncodedWordBytes = 45;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The loop variable is unsigned char because plain char may be signed, and then no byte would ever
// compare as 0x80 or more.
bool IsAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// How many bytes of text, at most `limit`, end on a UTF-8 character boundary. Never zero for a
// non-empty text, so a malformed sequence still moves on.
std::size_t CharacterPrefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte left out, so the cut is good when that byte starts a character.
    // With limit 45 and a three-byte character at 44 to 46, n steps from 45 to 44.
    std::size_t n = limit;
    // Step back over continuation bytes to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n == 0 ? limit : n;
}

}  // namespace

std::string Trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string SafeHeader(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
    // Trimming comes after the removal, so blanks that stood next to a removed line break at
    // either end go too.
    return Trim(out);
}

bool IsValidEmail(std::string_view address) {
    if (address.empty() || address.size() > 254) return false;
    if (address.find_first_of("\r\n<>") != std::string_view::npos) return false;
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    return address.find('.', at + 2) != std::string_view::npos;
}

bool IsLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer fits
    // both address families.
    const std::string text(host);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bytes, bytes + 16, kLoopback6);
}

std::string MaskEmail(std::string_view address) {
    const std::size_t at = address.find('@');
    if (address.empty() || at == 0 || at == std::string_view::npos) return "<invalid>";
    return std::string(1, address[0]) + "***" + std::string(address.substr(at));
}

std::string EncodeHeader(std::string_view text) {
    const std::string safe = SafeHeader(text);
    if (IsAscii(safe)) return safe;
    std::string out;
    std::string_view rest = safe;
    while (!rest.empty()) {
        const std::size_t n = CharacterPrefix(rest, kEncodedWordBytes);
        // The space after the line break marks a continuation of the same header; without it the
        // next word would be read as a new header line. Fifty two-byte characters (100 bytes) give
        // words of 44, 44 and 12 bytes, since 45 would split a character.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + Common::toBase64(rest.substr(0, n)) + "?=";
        rest.remove_prefix(n);
    }
    return out;
}

std::string EncodeDisplayName(std::string_view name) {
    const std::string safe = SafeHeader(name);
    // This comes before the quoting because an encoded word is not recognised inside a quoted
    // string.
    if (!IsAscii(safe)) return EncodeHeader(safe);
    if (safe.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return safe;
    std::string quoted = "\"";
    for (char c : safe) {
        // Quotes and backslashes are escaped so they cannot end the quoted string early.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FoldBase64(std::string_view bytes) {
    const std::string line = Common::toBase64(bytes);
    std::string out;
    out.reserve(line.size() + line.size() / kBase64LineLength * 2 + 2);
    for (std::size_t i = 0; i < line.size(); i += kBase64LineLength) {
        // append stops at the end of the text, so the last line may be shorter: 100 bytes make 136
        // characters, in lines of 76 and 60.
        out.append(line, i, kBase64LineLength);
        out += kCrLf;
    }
    return out;
}

std::string DotStuff(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    // Copied in runs between the dots that start a line; each of those is written twice.
    std::size_t from = 0;
    // The search below needs a line feed before the dot, so a dot opening the message is handled
    // here.
    if (!message.empty() && message[0] == '.') {
        out += '.';
    }
    for (std::size_t at = message.find("\n.", from); at != std::string_view::npos;
         at = message.find("\n.", from)) {
        out.append(message.substr(from, at + 1 - from));
        out += '.';
        // The next run begins at the original dot, which is therefore copied after the added one:
        // "a\n.b" becomes "a\n..b".
        from = at + 1;
    }
    out.append(message.substr(from));
    // The end-of-data dot must stand on a line of its own. The size test keeps the subtraction
    // from wrapping on very short output.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, kCrLf) != 0) out += kCrLf;
    out += ".\r\n";
    return out;
}

std::string MakeBoundary() { return "mv-" + Common::RandomHex(12); }

std::string BuildMessage(std::string_view fromName, std::string_view fromAddress,
                         std::string_view to, std::string_view subject, std::string_view text,
                         std::string_view html, std::string_view boundary) {
    std::string m;
    m.reserve(256 + (text.size() + html.size()) * 4 / 3 + (html.empty() ? text.size() : 0));
    const auto line = [&m](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        m.append(a).append(b).append(c).append(kCrLf);
    };
    std::string from = "From: ";
    // With an empty name the header is just the address in angle brackets.
    if (const std::string name = EncodeDisplayName(fromName); !name.empty()) from += name + " ";
    line(from, "<" + SafeHeader(fromAddress), ">");
    line("To: <", SafeHeader(to), ">");
    line("Subject: ", EncodeHeader(subject));
    line("MIME-Version: 1.0");
    line("Content-Type: multipart/alternative; boundary=\"", boundary, "\"");
    line("X-Mailer: Meridvolta Server");
    line("");
    const auto part = [&](std::string_view type, std::string_view body) {
        line("--", boundary);
        line("Content-Type: ", type, "; charset=UTF-8");
        line("Content-Transfer-Encoding: base64");
        // The empty line ends the part's headers; without it the body would be read as more
        // headers.
        line("");
        m += FoldBase64(body);
        line("");
    };
    // Plain text goes first because multipart/alternative lists its versions from least to most
    // preferred.
    part("text/plain", text);
    part("text/html", html.empty() ? text : html);
    line("--", boundary, "--");
    return m;
}

}  // namespace Processor::MailText
