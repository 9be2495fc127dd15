// Which session the issued device ids and SSRCs belong to: the session itself, not the address
// it happens to live at, and a stale session's issues pass to the session that restores it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "processor/media/IssuedMedia.h"
#include "support/RecordingSession.h"

namespace {

using mvtest::RecordingSession;
using Session = Processor::IssuedMedia::Session;

// A session built in `storage`, destroyed (not freed) when its last owner lets it go, so that the
// next one built there has the same address, as a reused allocation would.
Session SessionAt(void* storage) {
    return Session(new (storage) RecordingSession(),
                   [](IWSSession* s) { static_cast<RecordingSession*>(s)->~RecordingSession(); });
}

TEST(IssuedMediaTest, ASessionAtTheAddressOfOneThatIsGoneOwnsNothingOfItsTable) {
    struct Row {
        const char* name;
        bool forgotten;  // the gone session was forgotten (logged out) before it went
    };
    const std::vector<Row> rows = {{"gone without being forgotten", false},
                                   {"forgotten, then gone", true}};
    for (const auto& row : rows) {
        alignas(RecordingSession) unsigned char storage[sizeof(RecordingSession)];
        Processor::IssuedMedia issued;
        Session gone = SessionAt(storage);
        ASSERT_TRUE(issued.Issue(gone, 1001, 5001));
        ASSERT_TRUE(issued.Issue(gone, 1002, 5002));
        ASSERT_TRUE(issued.Claim(gone, 1001, 5001));
        if (row.forgotten) issued.Forget(gone);
        const IWSSession* address = gone.get();
        gone.reset();
        Session next = SessionAt(storage);
        ASSERT_EQ(next.get(), address) << row.name;
        EXPECT_FALSE(issued.Claim(next, 1001, 5001)) << row.name << ": an announced device";
        EXPECT_FALSE(issued.Claim(next, 1002, 5002)) << row.name << ": an issued pair";
        EXPECT_FALSE(issued.TakeSsrc(next, 5002)) << row.name << ": an issued SSRC";
        // What it is issued itself is its own.
        ASSERT_TRUE(issued.Issue(next, 1003, 5003));
        EXPECT_TRUE(issued.Claim(next, 1003, 5003)) << row.name;
        next.reset();
    }
}

// A stale session restored on a new connection: the new one may announce again what the stale
// one announced and announce what it was issued; the stale one keeps nothing; what the new one
// was issued itself stays its own; a session of someone else gains nothing.
TEST(IssuedMediaTest, ARestoredSessionTakesOverTheStaleSessionsIssues) {
    Processor::IssuedMedia issued;
    auto stale = std::make_shared<RecordingSession>();
    auto restored = std::make_shared<RecordingSession>();
    auto other = std::make_shared<RecordingSession>();
    ASSERT_TRUE(issued.Issue(stale, 2001, 6001));
    ASSERT_TRUE(issued.Claim(stale, 2001, 6001));  // a live microphone
    ASSERT_TRUE(issued.Issue(stale, 2002, 6002));  // asked for, not yet announced
    ASSERT_TRUE(issued.Issue(restored, 2003, 6003));
    issued.Move(stale, restored);
    struct Row {
        const char* what;
        Session session;
        uint32_t device, ssrc;
        bool owned;
    };
    const std::vector<Row> rows = {
        {"the stale session's live device, on the restored one", restored, 2001, 6001, true},
        {"the stale session's issued pair, on the restored one", restored, 2002, 6002, true},
        {"the restored session's own pair", restored, 2003, 6003, true},
        {"the live device, on the stale session", stale, 2001, 6001, false},
        {"the issued pair, on the stale session", stale, 2002, 6002, false},
        {"the live device, on another session", other, 2001, 6001, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(issued.Claim(row.session, row.device, row.ssrc), row.owned) << row.what;
    }
}

// Sessions that go without being forgotten (a connection torn down before its logout) leave
// entries that are swept as new sessions come: the table stays within twice the live sessions
// (plus a small floor), and the live sessions keep what they were issued.
TEST(IssuedMediaTest, EntriesOfSessionsGoneWithoutLogoutAreSweptAsNewSessionsCome) {
    Processor::IssuedMedia issued;
    std::vector<Session> live;
    for (uint32_t i = 0; i < 100; ++i) {
        live.push_back(std::make_shared<RecordingSession>());
        ASSERT_TRUE(issued.Issue(live.back(), 3000 + i, 7000 + i));
    }
    size_t most = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
        auto gone = std::make_shared<RecordingSession>();
        ASSERT_TRUE(issued.Issue(gone, 1, 2));
        most = std::max(most, issued.SessionsHeld());
    }
    EXPECT_LE(most, 2 * (live.size() + 1) + 1);
    for (uint32_t i = 0; i < live.size(); ++i) {
        EXPECT_TRUE(issued.Claim(live[i], 3000 + i, 7000 + i)) << "live session " << i;
    }
}

}  // namespace
