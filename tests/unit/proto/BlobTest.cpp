/*
 * Pins down the JSON form of a Blob in both directions. Writing compares exact text, including
 * which fields are left out at their defaults; Reading feeds in JSON and checks the outcome text
 * and, on success, what the blob writes back. The last test joins the two with a fully filled
 * record.
 */
#include <gtest/gtest.h>

#include "ProtoTestUtil.h"
#include "proto/Blob.h"

namespace blob_test {

using Proto::Blob;
using Proto::BlobAction;
using Proto::BlobStatus;
using Proto::BlobType;
using ProtoTest::ParseOutcome;
using ProtoTest::Reserialize;

// Beginnings of the JSON library's type errors; each case appends the type it found, as in kNum +
// "string".
const std::string kNum = "type must be number, but is ";
const std::string kStr = "type must be string, but is ";
constexpr std::string_view kTestGuid = "00000000-0000-0000-0000-000000000001";

// Its owner of -1 is left out of the written text, whereas 0 and -2 are both written.
Blob TestBlobAnswer() {
    return Blob(-1, -1, kTestGuid, BlobType{}, BlobStatus{3}, BlobAction{1}, "", "", "", false);
}

TEST(BlobTest, Writing) {
    struct Case {
        const char* name;
        Blob blob;
        std::string expected;
    };
    Blob negativeOwner;
    negativeOwner.owner_id = -2;
    Blob big;
    big.type = BlobType{4294967295u};
    big.status = BlobStatus{4294967295u};
    big.action = BlobAction{4294967295u};
    Blob quoted;
    quoted.name = "a\"b\\c";
    const Case kCases[] = {
        {"default", Blob(), R"({"id":0,"owner_id":0})"},
        {"test blob answer", TestBlobAnswer(),
         R"({"id":-1,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1})"},
        {"owner -2", negativeOwner, R"({"id":0,"owner_id":-2})"},
        {"largest enumerations", big,
         R"({"id":0,"owner_id":0,"type":4294967295,"status":4294967295,"action":4294967295})"},
        {"escaped name", quoted, R"({"id":0,"owner_id":0,"name":"a\"b\\c"})"},
        {"every field",
         Blob(5, 6, "g", BlobType{1}, BlobStatus{2}, BlobAction{3}, "d", "n", "x/y", true),
         R"({"id":5,"owner_id":6,"guid":"g","type":1,"status":2,"action":3,"data":"d","name":"n","description":"x\/y","deleted":1})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.blob.Serialize(), c.expected);
    }
}

TEST(BlobTest, Reading) {
    struct Case {
        const char* json;
        std::string outcome;
        std::string rewritten;
    };
    // Only the id is required; without it the outcome is "map::at". A missing owner reads as 0, so
    // the first text gains "owner_id":0 when rewritten. The deleted flag is cut to a small
    // integer: 1.5 gives 1, 0.9 gives 0, and 256 gives 0 as it does in eight bits. Booleans pass
    // for status and deleted but not for owner_id.
    const Case kCases[] = {
        {R"({"id":-1,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1})", "ok",
         R"({"id":-1,"owner_id":0,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1})"},
        {R"({"guid":"g"})", "map::at", ""},
        {R"({"id":"1"})", kNum + "string", ""},
        {R"({"id":1,"guid":5})", kStr + "number", ""},
        {R"({"id":1,"type":-1})", "ok", R"({"id":1,"owner_id":0,"type":4294967295})"},
        {R"({"id":1,"owner_id":true})", kNum + "boolean", ""},
        {R"({"id":1,"deleted":true})", "ok", R"({"id":1,"owner_id":0,"deleted":1})"},
        {R"({"id":1,"deleted":1.5})", "ok", R"({"id":1,"owner_id":0,"deleted":1})"},
        {R"({"id":1,"deleted":0.9})", "ok", R"({"id":1,"owner_id":0})"},
        {R"({"id":1,"deleted":256})", "ok", R"({"id":1,"owner_id":0})"},
        {R"({"id":1,"deleted":false})", "ok", R"({"id":1,"owner_id":0})"},
        {R"({"id":1,"deleted":"yes"})", kNum + "string", ""},
        {R"({"id":1,"status":true})", "ok", R"({"id":1,"owner_id":0,"status":1})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        Blob b;
        EXPECT_EQ(ParseOutcome(b, c.json), c.outcome);
        // Refused cases carry an empty rewritten text that is not compared.
        if (c.outcome == "ok") {
            EXPECT_EQ(b.Serialize(), c.rewritten);
        }
    }
}

TEST(BlobTest, FullRecordRoundTrips) {
    // The owner must not be -1 here: it would be omitted, read back as 0 and break the equality
    // below.
    const Blob b(-5, 0, kTestGuid, BlobType{7}, BlobStatus{4294967295u}, BlobAction{2},
                 ProtoTest::NastyText(), "n\"", "/d/", true);
    const std::string text = b.Serialize();
    EXPECT_EQ(Reserialize<Blob>(text), text);
    Blob back;
    ASSERT_EQ(ParseOutcome(back, text), "ok");
    EXPECT_EQ(back, b);
}

}  // namespace
