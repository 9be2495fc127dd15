/*
 * Checks how chat messages become push notices: markup is flattened to one line of plain text,
 * that text is cut to 160 bytes without splitting a character, and a plan decides who is notified
 * under which title. The text tests call PushPlainText and CutPushBody directly with tables of
 * input and expected output. The plan test needs the messaging fixture, because PlanChatPushes
 * takes the clients, conferences and users of a running core.
 */
#include "processor/messaging/ChatPush.h"

#include <gtest/gtest.h>

#include "MessagingFixture.h"
#include "common/Utf8.h"

namespace {

using mvtest::kAlice;
using mvtest::kBob;
using mvtest::kCarol;
using Processor::CutPushBody;
using Processor::PlanChatPushes;

// Whether every byte of the text belongs to a well-formed UTF-8 sequence.
bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // ASCII bytes are answered here; for other lead bytes a length of 0 means a malformed
        // sequence. Returning on 0 also keeps the loop from standing still.
        const size_t n = c < 0x80 ? 1 : Common::Utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

TEST(ChatPushBodyTest, LongTextsAreCutOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        size_t kept;  // bytes before "..."; npos: unchanged
    };
    const std::string cyrillic = "Ж";                 // 2 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";     // 4 bytes
    // The limit counts bytes, not letters. In the third case the two-byte letter fills bytes 159
    // and 160, so a cut at 160 would leave half of it and 159 bytes are kept. The fourth text has
    // 200 bytes, and 160 happens to be a boundary, so the full 160 stay.
    const Case kCases[] = {
        {"exactly 160 ASCII bytes", std::string(160, 'a'), std::string::npos},
        {"161 ASCII bytes", std::string(161, 'a'), 160},
        {"two-byte letter across the limit", std::string(159, 'a') + cyrillic + "b", 159},
        {"two-byte letters only", [&] { std::string s; for (int i = 0; i < 100; ++i) s += cyrillic; return s; }(), 160},
        {"four-byte sign across the limit", std::string(158, 'a') + emoji, 158},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string body = CutPushBody(c.text);
        if (c.kept == std::string::npos) {
            EXPECT_EQ(body, c.text);
        } else {
            // The dots come on top of the limit, so a cut body may be 163 bytes long.
            EXPECT_EQ(body, c.text.substr(0, c.kept) + "...");
        }
        EXPECT_TRUE(ValidUtf8(body));
    }
}

TEST(ChatPushBodyTest, PlainTextIsOneLine) {
    // The empty second line adds no separator of its own: three lines with text give two dots.
    EXPECT_EQ(Processor::PushPlainText("# Title\n\n- **bold** item\n> see [the page](http://x)"),
              "Title · bold item · see the page");
    EXPECT_EQ(Processor::PushPlainText("  spaced    out \t text "), "spaced out text");
    EXPECT_EQ(Processor::PushPlainText("\n \n"), "");
}

class ChatPushPlanTest : public mvtest::MessagingFixture {};

TEST_F(ChatPushPlanTest, OfflineRecipientsWhoDidNotMuteTheChatAreNotified) {
    Conference("room", {kAlice, kBob, kCarol});
    // Alice has no session here either, so being offline does not keep her out of the plan; being
    // the author does.
    auto carol = Online(kCarol);
    const auto noMutes = [](int64_t, std::string_view, std::string_view) { return false; };
    Proto::Message direct = Text("d", kBob, R"({"message":"from the payload"})");
    direct.author_id = kAlice;
    Proto::Message room = InConference("c", "room", "to the room");
    room.author_id = kAlice;
    room.conference_name = "Room";
    Proto::Message edit = Text("e", kBob, "x", Proto::MessageStatus::Edited);
    Proto::Message resent = Text("r", kBob, "again");

    // The set carries the guid of the re-sent message, while the edit is told apart by its status.
    const auto plan = PlanChatPushes({direct, room, edit, resent}, kAlice, {"r"},
                                     Processor::ProcessorPeer::Clients(*core_),
                                     Processor::ProcessorPeer::Conferences(*core_),
                                     Processor::ProcessorPeer::Users(*core_), noMutes);
    // Bob twice (offline); Carol is online; Alice sent them; the edit and the re-send never.
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].recipient, kBob);
    EXPECT_EQ(plan[0].title, "Alice");
    EXPECT_EQ(plan[0].body, "from the payload");
    EXPECT_EQ(plan[1].recipient, kBob);
    EXPECT_EQ(plan[1].title, "Alice @ Room");

    struct Case {
        const char* name;
        std::string type;
        std::string key;
        size_t pushes;
    };
    const Case kCases[] = {{"muted the author", "contact", "1001", 0},
                           {"muted the conference", "conference", "room", 1},
                           {"muted someone else", "contact", "1003", 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The owner is the person who would be notified, not the author. A contact's key is the
        // user id in decimal, a conference's key is its tag. Both messages are Alice's, so muting
        // 1001 silences the one in the room too and leaves 0; muting the room drops one of two;
        // muting Carol drops none.
        const auto muted = [&](int64_t owner, std::string_view type, std::string_view key) {
            return owner == kBob && type == c.type && key == c.key;
        };
        EXPECT_EQ(
            PlanChatPushes({direct, room}, kAlice, {}, Processor::ProcessorPeer::Clients(*core_),
                           Processor::ProcessorPeer::Conferences(*core_),
                           Processor::ProcessorPeer::Users(*core_), muted)
                .size(),
            c.pushes);
    }
}

}  // namespace

TEST(ChatPushBodyTest, MarkupBecomesOneLineOfPlainText) {
    struct Case {
        const char* name;
        std::string text;
        std::string plain;
    };
    // The leading "![" decides the label before the caption is looked at, so an image captioned
    // "Video: clip" is still a "Фото:". For a plain link the caption's prefix decides, in any case
    // of letters. Fence lines vanish together with their language word, and markers that lack
    // their space, as in "#Title", stay text.
    const Case kCases[] = {
        {"heading", "# Title", "Title"},
        {"heading without a space", "#Title", "#Title"},
        {"seven hashes are no heading", "####### x", "####### x"},
        {"numbered item", "12) item", "item"},
        {"number that is no list marker", "1.5 apples", "1.5 apples"},
        {"empty line between lines", "Hello\n\n  world  ", "Hello · world"},
        {"carriage returns", "one\r\ntwo\r\n", "one · two"},
        {"quote with bold", "> quoted **bold** text", "quoted bold text"},
        {"nested quote", "> > quoted", "quoted"},
        {"code fence", "```cpp\nint x = 1;\n```", "int x = 1;"},
        {"image without a name", "![](img.png)", "Фото:"},
        {"image named like a video", "![Video: clip](u)", "Фото: Video: clip"},
        {"video of any case", "[video: clip.mp4](clip.mp4)", "Видео: clip.mp4"},
        {"audio", "[Audio:  talk.ogg](a)", "Аудио: talk.ogg"},
        {"file", "[File: report.pdf](u)", "Файл: report.pdf"},
        {"link and underline bold", "see [docs](u) and __this__", "see docs and this"},
        {"strike and inline code", "~~old~~ ``new``", "old new"},
        {"bold italics", "***x***", "x"},
        {"italics", "an *em* word", "an em word"},
        {"white space collapsed", "a\tb   c", "a b c"},
        {"no-break space is no white space", "a\xC2\xA0 b", "a\xC2\xA0 b"},
        {"only white space", " \t \n ", ""},
        {"only quote marks", ">>\n>", ""},
        {"only fences", "```\n```", ""},
        {"plain text", "just words", "just words"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::PushPlainText(c.text), c.plain);
    }
}

TEST(ChatPushBodyTest, VeryLongLinesDoNotExhaustTheStack) {
    // One mebibyte of blanks. The "b" lies beyond the part that is read, and the blanks before it
    // are trimmed, which leaves "a".
    const std::string spaces(1 << 20, ' ');
    EXPECT_EQ(Processor::PushPlainText("a" + spaces + "b"), "a");
    // The closing stars are out of reach as well, so the test checks the size of the result and
    // not its exact text.
    const std::string bold = "**" + std::string(1 << 20, 'x') + "**";
    const std::string plain = Processor::PushPlainText(bold);
    EXPECT_FALSE(plain.empty());
    EXPECT_LE(plain.size(), 4096u);
    // The notice body made of it still ends on a character boundary.
    std::string cyrillic;
    for (int i = 0; i < 100000; ++i) cyrillic += "Ж";
    const std::string body = CutPushBody(Processor::PushPlainText(cyrillic));
    EXPECT_TRUE(ValidUtf8(body));
    // 80 two-byte letters make 160 bytes, and the dots add three.
    EXPECT_EQ(body.size(), 160u + 3u);
}

TEST(ChatPushBodyTest, MarkupThatDoesNotCloseIsKeptAsWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::string plain;
    };
    // Markers pair up from the inside or from the left, and what finds no partner stays. In
    // "**a**b**" the first two pairs make "a" and the last stars remain. In "`a``b`" the double
    // backtick closes the first span as a whole, so the final one is left over. "[video:](u)" has
    // nothing after its prefix and is treated as an ordinary link.
    const Case kCases[] = {
        {"openers before a link", "[[[[a](u)", "[[[a"},
        {"image opener before an image", "![![x](u)", "Фото: ![x"},
        {"link without a target", "[x](", "[x]("},
        {"link with an empty target", "[x]()", "[x]()"},
        {"caption closed twice", "[a]](b)", "[a]](b)"},
        {"target closed twice", "[a](b))", "a)"},
        {"bold closed once too often", "**a**b**", "ab**"},
        {"underline holding an underscore", "__a_b__", "__a_b__"},
        {"three tildes", "~~~a~~~", "~a~"},
        {"code runs of other lengths", "`a``b`", "ab`"},
        {"attachment caption of white space", "[Video: ](u)", "Видео:"},
        {"attachment without a caption", "[video:](u)", "video:"},
        {"bullet alone", "* ", "*"},
        {"task box after a bullet", "- [ ] task", "[ ] task"},
        {"number without a space", "1)x", "1)x"},
        {"link inside bold", "**[a](b)**", "a"},
        {"bold inside italics", "*a **b** c*", "a b c"},
        {"a line of openers", std::string(2000, '['), std::string(2000, '[')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::PushPlainText(c.text), c.plain);
    }
}

TEST(ChatPushBodyTest, OnlyTheStartOfALongTextIsRead) {
    // Far more lines than a notice shows: what comes after the first kilobytes is not read.
    std::string lines;
    // Roughly 99 kilobytes in total, far past the part that is read.
    for (int i = 0; i < 10000; ++i) lines += "line " + std::to_string(i) + "\n";
    const std::string plain = Processor::PushPlainText(lines);
    EXPECT_TRUE(plain.starts_with("line 0 · line 1 · line 2 · ")) << plain.substr(0, 40);
    EXPECT_EQ(plain.find("line 9999"), std::string::npos);
    // The result may be longer than its source, since a one-byte line break turns into " · ",
    // which takes four bytes.
    EXPECT_LE(plain.size(), 16u * 1024u * 2u);
}
