/*
 * Checks the exact frame written for a media proof and how a body with missing or wrongly typed
 * members is read.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdMediaProof.h"

namespace cmd_media_proof_test {

using Proto::MEDIA_PROOF::Command;
using namespace MediaCmdTest;

TEST(CmdMediaProofTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"media_proof":{"ssrc":0,"port":0,"nonce":""}})");
    // 4000000000 does not fit in a signed 32-bit integer, so this frame shows that ssrc is written
    // unsigned.
    EXPECT_EQ(Command(4000000000u, 50000, "00ff").Serialize(),
              R"({"media_proof":{"ssrc":4000000000,"port":50000,"nonce":"00ff"}})");
    struct Case {
        const char* frame;
        std::string written;
    };
    // Members absent from the body keep their defaults, so a lone nonce is rewritten with ssrc and
    // port 0. A numeric nonce is a type error and is not turned into text.
    const Case kCases[] = {
        {R"({"media_proof":{"nonce":"ab"}})",
         R"({"media_proof":{"ssrc":0,"port":0,"nonce":"ab"}})"},
        {R"({"media_proof":{"ssrc":1,"nonce":7}})", "error: " + kString + "number"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
}

}  // namespace cmd_media_proof_test
