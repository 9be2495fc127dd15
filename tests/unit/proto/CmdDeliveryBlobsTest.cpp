/*
 * Checks that delivery_blobs carries its blobs in list order, each in the form its own Serialize
 * gives, joined by commas. The round trip compares whole records, while the read table compares
 * only the ids, which Ids joins into text such as "1,2,".
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdDeliveryBlobs.h"

namespace cmd_delivery_blobs_test {

using Proto::Blob;
using Proto::DELIVERY_BLOBS::Command;
using namespace CmdTest;

TEST(CmdDeliveryBlobsTest, WriterAndReader) {
    EXPECT_EQ(Command().Serialize(), R"({"delivery_blobs":[]})");
    const Blob test(-1, -1, "00000000-0000-0000-0000-000000000001", Proto::BlobType{0},
                    Proto::BlobStatus{3}, Proto::BlobAction{1}, "", "", "", false);
    const Blob other(7, 3, "g\"2", Proto::BlobType{1}, Proto::BlobStatus{0}, Proto::BlobAction{0},
                     "d", "n", "x", true);
    EXPECT_EQ(Command({test}).Serialize(), "{\"delivery_blobs\":[" + test.Serialize() + "]}");
    const Command two({test, other});
    EXPECT_EQ(two.Serialize(),
              "{\"delivery_blobs\":[" + test.Serialize() + "," + other.Serialize() + "]}");
    // An owner id of -1 (none) is left out, so round trips use a real owner.
    Blob owned = test;
    owned.owner_id = 12;
    const Command pair({owned, other});
    Command back;
    ASSERT_EQ(Outcome(back, pair.Serialize()), "ok");
    EXPECT_EQ(back, pair);

    // An object in place of the array is read by its values in sorted key order, so "a" (id 1)
    // comes before "b" (id 2). An element without an id fails with map::at. Blobs read before a
    // bad element stay in the list, hence "1," beside an error.
    const ReadCase kCases[] = {
        {R"({"delivery_blobs":{"b":{"id":2},"a":{"id":1}}})", "ok", "1,2,"},
        {R"({"delivery_blobs":null})", "ok", ""},
        {R"({"delivery_blobs":[{"guid":"g1"}]})", "map::at", ""},
        {R"({"delivery_blobs":[{"id":1},[]]})", "302 type must be object, but is array", "1,"},
        {R"({"delivery_blobs":true})", "302 type must be object, but is boolean", ""},
        {R"({"delivery_blobs":[{"id":"1"}]})", kNotNumber + "string", ""},
        {R"({"delivery_blobs":[}})", "false", ""},
    };
    CheckReads<Command>(kCases, [](const Command& c) { return Ids(c.blob_list); });
}

}  // namespace
