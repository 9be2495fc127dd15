/*
 * Checks the built-in test blob along the two ways a client can ask for it: a load command
 * carrying identifiers, and a raw binary frame that begins with a fixed 20-byte head. The first
 * goes through the core and is answered with the large generated frame. The second goes to a
 * manager built by hand on the core's peers and is answered with a small JSON status.
 */
#include "processor/messaging/BlobManager.h"

#include <gtest/gtest.h>

#include <cctype>

#include "MessagingFixture.h"
#include "proto/CmdLoadBlobs.h"

namespace {

using Processor::BlobManager;

// The length is given because the bytes contain zeros: built from the pointer alone, the string
// would end after its first byte.
const std::string kHead("\x02\x00\x00\x01" "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x01", 20);

class BlobManagerTest : public mvtest::MessagingFixture {};

TEST_F(BlobManagerTest, TestFrameHasItsFixedSizeHeadFillerAndEnd) {
    const std::string frame = BlobManager::MakeTestBlobFrame();
    ASSERT_EQ(frame.size(), 102400u);
    EXPECT_EQ(frame.substr(0, 20), kHead);
    EXPECT_EQ(frame.back(), '\0');
    // Filler runs from 20 to 102398, as the last byte is the zero checked above. The cast matters
    // because isalnum is undefined for negative char values.
    for (size_t i = 20; i < frame.size() - 1; ++i)
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(frame[i]))) << i;
}

TEST_F(BlobManagerTest, LoadAnswersOneFramePerExactTestIdentifier) {
    auto alice = Online(mvtest::kAlice);
    alice->Take();
    const std::string id(BlobManager::kTestBlobGuid);
    // Identifiers are matched exactly and repeats are not merged: of these four, the trailing
    // space and "other" yield nothing, so two frames come back.
    core_->LoadBlobs(alice, Proto::LOAD_BLOBS::Command({id, id + " ", "other", id}));
    const auto frames = alice->Take();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) EXPECT_EQ(f.size(), 102400u);
    auto stranger = std::make_shared<mvtest::RecordingSession>();
    core_->LoadBlobs(stranger, Proto::LOAD_BLOBS::Command({id}));
    EXPECT_TRUE(stranger->Take().empty());
}

TEST_F(BlobManagerTest, BinaryFrameNamingTheTestBlobIsAnswered) {
    BlobManager blobs(Processor::ProcessorPeer::Clients(*core_),
                      Processor::ProcessorPeer::Conferences(*core_),
                      Processor::ProcessorPeer::Users(*core_));
    struct Case {
        const char* name;
        std::string frame;
        bool answered;
    };
    std::string otherId = kHead;
    // Changes only the last byte of the head, so the length still fits and the identifier alone
    // decides.
    otherId[19] = 0x02;
    const Case kCases[] = {{"exactly the head", kHead, true},
                           {"head and more", kHead + "payload", true},
                           {"one byte short", kHead.substr(0, 19), false},
                           {"another identifier", otherId, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto s = std::make_shared<mvtest::RecordingSession>();
        blobs.Delivery(s, c.frame);
        const auto frames = s->Take();
        ASSERT_EQ(frames.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(nlohmann::json::parse(frames[0]),
                      nlohmann::json::parse(R"({"delivery_blobs":[{"id":-1,
                          "guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1}]})"));
        }
    }
}

}  // namespace
