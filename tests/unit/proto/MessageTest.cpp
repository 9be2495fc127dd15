/*
 * Checks how a Message is written as JSON text, how it is read back, and how its text is
 * recognised as a reaction or a transcript. Writing and Reading compare against exact strings, so
 * member order and escaping count, and the round trip joins both directions. The last two tests
 * cover the transcript answer that a record keeps after the first question. It travels with copies
 * and only Clear drops it there, so the order of steps inside those tests matters.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ProtoTestUtil.h"
#include "proto/Message.h"

namespace message_test {

using Proto::CallResult;
using Proto::Message;
using Proto::MessageStatus;
using Proto::MessageType;
using ProtoTest::ParseOutcome;
using ProtoTest::Reserialize;

// Start of an error text; a row appends the JSON type that was found, so kNum + "boolean" reads
// "type must be number, but is boolean".
const std::string kNum = "type must be number, but is ";
const std::string kStr = "type must be string, but is ";

// The arguments are positional, and call_duration comes before call_result. The zero and empty
// ones here must be absent from the expected JSON.
Message Typing() {
    return Message("5b0e7c8e-2a41-4f0b-9d35-0c6a7e2f9b11", 1767603600, MessageType::Typing, 12,
                   "Team lead", 12, "Team lead", 0, "", "sales.weekly", "", MessageStatus::New, "",
                   0, CallResult{}, "", "", "");
}

TEST(MessageTest, Writing) {
    struct Case {
        const char* name;
        Message message;
        std::string expected;
    };
    Message call;
    // The JSON puts call_result ahead of call_duration, the reverse of the constructor's order, so
    // both are set to pin that.
    call.call_result = CallResult{2};
    call.call_duration = 35;
    Message negatives;
    // Only zero counts as unset: a negative number must still be written, which a "greater than 0"
    // test in the writer would break.
    negatives.author_id = -1;
    negatives.dt = -2;
    negatives.type = MessageType{-3};
    negatives.call_duration = -4;
    Message escaped;
    // The guid is g, quote, backslash, slash. Each of the last three gets its own backslash in the
    // output, the slash included.
    escaped.guid = "g\"\\/";
    escaped.url = "/api/storage/blobs/1";
    // A default record still writes its empty guid, while other empty or zero members are left
    // out. The last row gives each member its own value, so two swapped members would show.
    const Case kCases[] = {
        {"default", Message(), R"({"guid":""})"},
        {"typing notice", Typing(),
         R"({"guid":"5b0e7c8e-2a41-4f0b-9d35-0c6a7e2f9b11","dt":1767603600,"type":11,"author_id":12,"author_name":"Team lead","sender_id":12,"sender_name":"Team lead","conference_tag":"sales.weekly","status":1})"},
        {"call_result before call_duration", call,
         R"({"guid":"","call_result":2,"call_duration":35})"},
        {"signs", negatives, R"({"guid":"","dt":-2,"type":-3,"author_id":-1,"call_duration":-4})"},
        {"escapes", escaped, R"({"guid":"g\"\\\/","url":"\/api\/storage\/blobs\/1"})"},
        {"every field",
         Message("g", 1, MessageType{2}, 3, "a", 4, "s", 5, "sub", "ct", "cn", MessageStatus::Read,
                 "t", 6, CallResult{7}, "p", "d", "u"),
         R"({"guid":"g","dt":1,"type":2,"author_id":3,"author_name":"a","sender_id":4,"sender_name":"s","subscriber_id":5,"subscriber_name":"sub","conference_tag":"ct","conference_name":"cn","status":4,"text":"t","call_result":7,"call_duration":6,"preview":"p","data":"d","url":"u"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.Serialize(), c.expected);
    }
}

TEST(MessageTest, Reading) {
    struct Case {
        const char* json;
        std::string outcome;
        std::string rewritten;
    };
    // The guid is required, and unknown members are ignored. Numeric members differ in strictness:
    // true becomes 1 for type but is refused for dt and author_id. 12.7 is cut to 12. For dt,
    // 18446744073709551615 wraps to -1, and status wraps at 32 bits, so 4294967295 is also -1. The
    // id 4294967301 is 2^32 + 5 and must not shrink to 5.
    const Case kCases[] = {
        {R"({"text":"x"})", "map::at", ""},
        {R"({"guid":5})", kStr + "number", ""},
        {R"({"guid":"g","type":true})", "ok", R"({"guid":"g","type":1})"},
        {R"({"guid":"g","call_duration":12.7})", "ok", R"({"guid":"g","call_duration":12})"},
        {R"({"guid":"g","dt":true})", kNum + "boolean", ""},
        {R"({"guid":"g","dt":-5})", "ok", R"({"guid":"g","dt":-5})"},
        {R"({"guid":"g","dt":18446744073709551615})", "ok", R"({"guid":"g","dt":-1})"},
        // An id out of the signed 64-bit range is refused, never wrapped to -1.
        {R"({"guid":"g","author_id":18446744073709551615})",
         "number out of range for a signed 64-bit field", ""},
        {R"({"guid":"g","author_id":4294967301})", "ok", R"({"guid":"g","author_id":4294967301})"},
        {R"({"guid":"g","status":4294967295})", "ok", R"({"guid":"g","status":-1})"},
        {R"({"guid":"g","author_id":false})", kNum + "boolean", ""},
        {R"({"guid":"g","text":null})", kStr + "null", ""},
        {R"({"guid":"","x":1})", "ok", R"({"guid":""})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        Message m;
        EXPECT_EQ(ParseOutcome(m, c.json), c.outcome);
        // After a failed read the record's content is not checked, so those rows leave rewritten
        // empty.
        if (c.outcome == "ok") {
            EXPECT_EQ(m.Serialize(), c.rewritten);
        }
    }
}

TEST(MessageTest, FullRecordRoundTrips) {
    const std::string nasty = ProtoTest::NastyText();
    const Message m(nasty, -1767603600, MessageType{-7}, -3, nasty, 4, "s/", 5, "\"", "ct", "cn",
                    MessageStatus{-1}, nasty, -6, CallResult{-7}, "p", "d", "/api/storage/blobs/1");
    const std::string text = m.Serialize();
    EXPECT_EQ(Reserialize<Message>(text), text);
    Message back;
    ASSERT_EQ(ParseOutcome(back, text), "ok");
    // Equal texts alone would not notice a member that Serialize drops, since it would be missing
    // both times; comparing the records does.
    EXPECT_EQ(back, m);
}

TEST(MessageTest, PayloadTests) {
    struct Case {
        const char* text;
        bool reaction;
        bool transcript;
    };
    const Case kCases[] = {
        {"", false, false},
        {"hello", false, false},
        {"[1]", false, false},
        {"{}", false, false},
        {R"({"type":5})", false, false},
        {R"({"type":"mv.reaction.v1"})", true, false},
        {R"({"type":"mv.conference.reaction.v1","emoji":"x"})", true, false},
        {" \t\r\n{\"type\":\"mv.reaction.v1\"}\n ", true, false},
        {R"({"type":"MV.REACTION.V1"})", false, false},
        {R"({"type":"mv.reaction.v1"} {})", false, false},
        {R"({"type":"mv.reaction.v1"} // note)", false, false},
        {R"({"type":"mv.reaction.v1")", false, false},
        {R"({"type":"transcript","text":"hi"})", false, true},
        {R"({"type":"transcript"}x)", false, false},
        {R"({"Type":"transcript"})", false, false},
        {R"({"type":"tr\u0061nscript"})", false, true},
        {R"({"type":["transcript"]})", false, false},
        {"{\"type\":\"transcript\",\"bad\":\"\xFF\"}", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Proto::IsReactionMessageText(c.text), c.reaction);
        EXPECT_EQ(Proto::IsTranscriptMessageText(c.text), c.transcript);
    }

    Message m;
    m.text = R"({"type":"mv.reaction.v1"})";
    EXPECT_FALSE(Proto::IsReactionMessage(m));  // type 0
    // A reaction needs both the matching text and this type; the text is unchanged since the false
    // answer above.
    m.type = MessageType::Reaction;
    EXPECT_TRUE(Proto::IsReactionMessage(m));

    Message t;
    t.type = MessageType{3};
    t.text = R"({"type":"transcript"})";
    EXPECT_TRUE(Proto::IsTranscriptMessage(t));  // whatever the type
}

TEST(MessageTest, TranscriptAnswerIsCachedCopiedAndCleared) {
    Message m;
    m.text = R"({"type":"transcript"})";
    // This first question fills the cache that the following steps rely on.
    EXPECT_TRUE(Proto::IsTranscriptMessage(m));
    m.text = "plain";  // the cache answers, as long as it is set
    EXPECT_TRUE(Proto::IsTranscriptMessage(m));

    const Message copy(m);
    EXPECT_TRUE(copy.transcript_cached);
    EXPECT_TRUE(Proto::IsTranscriptMessage(copy));
    Message source(m);
    Message moved(std::move(source));
    EXPECT_TRUE(Proto::IsTranscriptMessage(moved));
    Message assigned;
    assigned = copy;
    EXPECT_TRUE(Proto::IsTranscriptMessage(assigned));

    // Clear forgets the stored answer, so the next question looks at the new text and stores
    // false.
    m.Clear();
    EXPECT_FALSE(m.transcript_cached);
    m.text = "plain";
    EXPECT_FALSE(Proto::IsTranscriptMessage(m));

    ASSERT_EQ(ParseOutcome(m, R"({"guid":"g","text":"{\"type\":\"transcript\"}"})"), "ok");
    EXPECT_FALSE(Proto::IsTranscriptMessage(m));  // Parse leaves the cache alone
}

// Several threads ask about one shared record at once (run under the sanitizer builds).
TEST(MessageTest, TranscriptTestOnASharedRecordFromManyThreads) {
    for (const char* text : {R"({"type":"transcript"})", "plain"}) {
        const Message shared("g", 0, MessageType{}, 0, "", 0, "", 0, "", "", "", MessageStatus{},
                             text, 0, CallResult{}, "", "", "");
        // Worked out from the text alone. Asking the shared record here would fill its cache
        // before the threads start, and they would no longer compete to fill it.
        const bool expected = Proto::IsTranscriptMessageText(text);
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 200; ++k) {
                    if (Proto::IsTranscriptMessage(shared) != expected) ++wrong;
                    // Copying reads the cache while other threads may be filling it, so the copy
                    // must come out with the right answer or none.
                    const Message copy(shared);
                    if (Proto::IsTranscriptMessage(copy) != expected) ++wrong;
                }
            });
        }
        // Joining comes before reading the count and before shared, which the threads hold by
        // reference, goes out of scope.
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << text;
    }
}

}  // namespace
