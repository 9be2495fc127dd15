#pragma once

#include <string>
#include <string_view>

// The texts of outgoing mail: address and header checks, the MIME message and its SMTP
// transparency. Pure functions; any thread.
namespace Processor::MailText {

// Without the leading and trailing spaces, tabs, CRs and LFs.
std::string Trim(std::string_view text);

// Whether the text holds a CR or an LF anywhere: such a text must never become a header.
bool HasLineBreak(std::string_view text);

// Every CR and LF removed, then trimmed.
std::string SafeHeader(std::string_view text);

// 1..254 bytes; no CR, LF, "<" or ">"; exactly one "@", not the first byte; a "." from the
// second byte after the "@" on.
bool IsValidEmail(std::string_view address);

// "localhost" or a loopback address literal: a relay that never leaves the machine.
bool IsLoopbackHost(std::string_view host);

// The address for log lines: its first byte, "***" and the domain part; "<invalid>" when there
// is no local part.
std::string MaskEmail(std::string_view address);

// A header text as it goes on the wire: ASCII unchanged; anything else as RFC 2047 Base64
// encoded words of UTF-8, each under the 75-character limit and never splitting a character,
// joined by a folding line break.
std::string EncodeHeader(std::string_view text);

// A display name for From: like EncodeHeader, and an ASCII name holding characters that are
// special in an address is written as a quoted string.
std::string EncodeDisplayName(std::string_view name);

// Base64 in lines of 76 characters, each ended by CR LF; empty for empty input.
std::string FoldBase64(std::string_view bytes);

// The message as the DATA phase sends it: a "." at the start of a line doubled, a final CR LF
// when missing, then the end-of-data line.
std::string DotStuff(std::string_view message);

// The boundary for one message: "mv-" and 24 random hex digits.
std::string MakeBoundary();

// A multipart/alternative message, headers included, with the plain body and the HTML body (the
// plain one again when html is empty), both Base64. Header texts are expected to be free of
// line breaks already; any left are removed.
std::string BuildMessage(std::string_view fromName, std::string_view fromAddress,
                         std::string_view to, std::string_view subject, std::string_view text,
                         std::string_view html, std::string_view boundary);

}  // namespace Processor::MailText
