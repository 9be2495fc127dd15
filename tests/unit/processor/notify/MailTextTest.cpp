/*
 * Pins down the string functions that prepare outgoing mail: address checks, masking for logs,
 * header encoding, base64 folding, dot-stuffing and the finished multipart message. Most checks
 * compare an input with its exact output, since a misplaced line break or dot changes what a mail
 * server reads. Encoded headers are instead decoded again and compared with the source, which
 * leaves the encoder free to choose where it splits them. Boundaries differ from call to call, so
 * just their shape is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Base64.h"
#include "processor/notify/MailText.h"

namespace {

using namespace Processor::MailText;

// The check is about structure, not full mail syntax: a space in the local part passes, while line
// breaks and angle brackets, which would break the "<address>" form used in headers, do not.
TEST(MailTextTest, AddressRules) {
    struct Case {
        const char* name;
        std::string address;
        bool valid;
    };
    // 248 letters and the 6 bytes of "@b.com" make 254, the longest length accepted; one more
    // letter in front gives the refused 255.
    const std::string local254 = std::string(254 - 6, 'a') + "@b.com";
    // The domain needs a dot that does not directly follow the at sign: "anna@.org" fails, yet the
    // closing dot of "anna@example." is enough.
    const Case cases[] = {
        {"plain", "anna@example.org", true},
        {"254 bytes", local254, true},
        {"255 bytes", "a" + local254, false},
        {"no at", "anna.example.org", false},
        {"leading at", "@example.org", false},
        {"two ats", "a@b@example.org", false},
        {"one byte after at", "anna@x", false},
        {"only dot right after at", "anna@.org", false},
        {"angle bracket", "an<na@example.org", false},
        {"line feed", "anna@exa\nmple.org", false},
        {"carriage return", "anna@example.org\r", false},
        {"space in local part", "an na@example.org", true},
        {"ends with the domain dot", "anna@example.", true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidEmail(c.address), c.valid);
    }
}

TEST(MailTextTest, MaskingAndCleaning) {
    const std::pair<std::string, std::string> masks[] = {{"", "<invalid>"},
                                                         {"nobody", "<invalid>"},
                                                         {"@example.org", "<invalid>"},
                                                         {"anna@example.org", "a***@example.org"}};
    for (const auto& [in, out] : masks) EXPECT_EQ(MaskEmail(in), out) << in;

    EXPECT_EQ(Trim(" \t\r\nHello\r\n "), "Hello");
    EXPECT_EQ(Trim(" \r\n\t "), "");
    // Line breaks are removed inside the text too, not turned into spaces, and the outer blanks
    // are trimmed: " Hel\r\nlo\n " becomes "Hello".
    EXPECT_EQ(SafeHeader(" Hel\r\nlo\n "), "Hello");
    EXPECT_TRUE(HasLineBreak("a\rb"));
    EXPECT_TRUE(HasLineBreak("a\nb"));
    EXPECT_FALSE(HasLineBreak("a b"));

    const std::pair<std::string, bool> hosts[] = {
        {"localhost", true}, {"127.0.0.1", true},     {"127.8.9.10", true}, {"::1", true},
        {"10.0.0.1", false}, {"mail.example", false}, {"::2", false},       {"", false}};
    for (const auto& [host, loopback] : hosts) EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
}

// Decodes every encoded word of a header value and joins them, as a mail reader does.
std::string DecodeWords(const std::string& value) {
    std::string out;
    std::size_t at = 0;
    // The marker is 10 characters long, hence the offsets. Text outside encoded words is skipped,
    // so folding between words vanishes and a value that was not encoded gives an empty result.
    while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
        const std::size_t end = value.find("?=", at + 10);
        out += Common::fromBase64(value.substr(at + 10, end - at - 10)).value_or("<bad>");
        at = end + 2;
    }
    return out;
}

TEST(MailTextTest, HeaderEncoding) {
    EXPECT_EQ(EncodeHeader("Plain ASCII subject"), "Plain ASCII subject");
    EXPECT_EQ(EncodeHeader("Line\r\nbreak"), "Linebreak");

    const std::string russian = "Meridvolta: проверка почтового relay";
    EXPECT_EQ(DecodeWords(EncodeHeader(russian)), russian);

    // A long text: several words, each within the 75-character limit, none splitting a letter.
    std::string longText;
    // Each round adds 5 bytes (two letters of 2 bytes and a space), 199 in total after trimming.
    // Base64 makes that more than 260 characters, far too many for one word.
    for (int i = 0; i < 40; ++i) longText += "ёж ";
    longText = Trim(longText);
    const std::string encoded = EncodeHeader(longText);
    EXPECT_EQ(DecodeWords(encoded), longText);
    std::size_t start = 0;
    int words = 0;
    while (start < encoded.size()) {
        // Words are separated by a line break and a space, 3 bytes in all, which the step at the
        // end of the loop skips.
        std::size_t end = encoded.find("\r\n ", start);
        if (end == std::string::npos) end = encoded.size();
        const std::string word = encoded.substr(start, end - start);
        EXPECT_LE(word.size(), 75u) << word;
        // Drops the 10 characters of the opening marker and the 2 of the closing "?=", 12
        // together.
        const auto decoded = Common::fromBase64(word.substr(10, word.size() - 12));
        ASSERT_TRUE(decoded.has_value());
        // A UTF-8 continuation byte has 10 as its top two bits. If "ё" (D1 91) were cut in half,
        // the next word would start with 91, and 91 & C0 is 80.
        EXPECT_NE(static_cast<unsigned char>((*decoded)[0]) & 0xC0, 0x80) << "split letter";
        ++words;
        start = end + 3;
    }
    EXPECT_GT(words, 1);

    // A comma would otherwise read as the end of an address, so such a name is quoted; quotation
    // marks inside are escaped with a backslash.
    const std::pair<std::string, std::string> names[] = {
        {"Meridvolta", "Meridvolta"},
        {"Doe, John", "\"Doe, John\""},
        {"A \"quoted\" name", "\"A \\\"quoted\\\" name\""},
        {"", ""},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(EncodeDisplayName(in), out) << in;
    EXPECT_EQ(DecodeWords(EncodeDisplayName("Сервер")), "Сервер");
}

TEST(MailTextTest, Base64Folding) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lines;
    };
    // 57 bytes become exactly 76 characters, a full line. A 58th byte takes a second line of 4
    // with its padding, 114 bytes fill two lines with no empty third, and no input gives no line.
    const Case cases[] = {{0, {}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string folded = FoldBase64(std::string(c.bytes, 'x'));
        std::vector<std::size_t> lines;
        for (std::size_t at = 0; at < folded.size();) {
            const std::size_t end = folded.find("\r\n", at);
            // Must be fatal: every line, the last included, ends in CR LF, and with no match end +
            // 2 would wrap round to 1 and keep the loop going.
            ASSERT_NE(end, std::string::npos);
            lines.push_back(end - at);
            at = end + 2;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// A line holding a single dot ends an SMTP message, so a dot at the start of a line is doubled
// while "mid.dot" stays as it is. A missing final line break is added before the closing dot, but
// "ends\r\n" gets no second one.
TEST(MailTextTest, DotStuffing) {
    const std::pair<std::string, std::string> cases[] = {
        {".start", "..start\r\n.\r\n"},           {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"}, {"ends\r\n", "ends\r\n.\r\n"},
        {"mid.dot", "mid.dot\r\n.\r\n"},          {"", "\r\n.\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DotStuff(in), out) << in;
}

TEST(MailTextTest, MessageLayout) {
    const std::string m =
        BuildMessage("", "noreply@example.org", "anna@example.org", "Hi", "text", "", "mv-b");
    // With no HTML given, the second part repeats the plain text, here "text" as dGV4dA==. The
    // first CR LF after it ends the base64 line and the second belongs to the boundary that
    // follows.
    const std::string expected =
        "From: <noreply@example.org>\r\n"
        "To: <anna@example.org>\r\n"
        "Subject: Hi\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"mv-b\"\r\n"
        "X-Mailer: Meridvolta Server\r\n"
        "\r\n"
        "--mv-b\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\ndGV4dA==\r\n\r\n"
        "--mv-b\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\ndGV4dA==\r\n\r\n"
        "--mv-b--\r\n";
    EXPECT_EQ(m, expected);

    const std::string named =
        BuildMessage("Mail Bot", "bot@example.org", "a@b.co", "S", "", "<p>x</p>", "mv-c");
    EXPECT_EQ(named.substr(0, named.find("\r\n")), "From: Mail Bot <bot@example.org>");
    EXPECT_NE(named.find("charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n--mv-c"),
              std::string::npos)
        << "an empty plain body gives an empty first part";

    // The prefix "mv-" and 24 more characters make 27. Base64 has no hyphen, so the encoded parts
    // cannot contain the boundary.
    const std::string boundary = MakeBoundary();
    EXPECT_EQ(boundary.size(), 27u);
    EXPECT_EQ(boundary.rfind("mv-", 0), 0u);
    EXPECT_NE(boundary, MakeBoundary());
}

}  // namespace
