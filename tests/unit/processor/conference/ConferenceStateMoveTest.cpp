#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "processor/root/Processor.h"
#include "processor/conference/ConferenceStateMove.h"
#include "support/ConferenceAreaFixture.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"

namespace {

using mvtest::One;
using mvtest::Sql;
using Processor::ConferenceStateMove;

// The stores move in the order given and the first that fails stops the rest: a later store
// never holds state under a tag that an earlier one could not take.
TEST(ConferenceStateMoveTest, StoresMoveInOrderUntilOneFails) {
    struct Case {
        const char* name;
        std::vector<bool> outcomes;  // what each store answers
        bool moved;
        std::vector<int> asked;  // the stores asked, in order
    };
    const Case kCases[] = {
        {"no store", {}, true, {}},
        {"every store moves", {true, true, true}, true, {0, 1, 2}},
        {"the first fails", {false, true, true}, false, {0}},
        {"the middle fails", {true, false, true}, false, {0, 1}},
        {"the last fails", {true, true, false}, false, {0, 1, 2}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int> asked;
        std::vector<ConferenceStateMove::Step> steps;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            steps.push_back([&asked, &c, i](std::string_view from, std::string_view to) {
                EXPECT_EQ(from, "old-tag");
                EXPECT_EQ(to, "new-tag");
                asked.push_back(static_cast<int>(i));
                return static_cast<bool>(c.outcomes[i]);
            });
        }
        const ConferenceStateMove move(std::move(steps));
        EXPECT_EQ(move.Run("old-tag", "new-tag"), c.moved);
        EXPECT_EQ(asked, c.asked);
    }
}

// One store of a running core that keeps a conference's state under its tag: its file, the
// table a refusing trigger stops, the row the test puts there for the conference, and which
// rows of it lie under a tag.
struct Store {
    const char* name;
    const char* file;
    const char* table;
    std::string (*row)(const std::string& tag);
    std::string (*under)(const std::string& tag);
};

const Store kStores[] = {
    {"chat history", "history.db", "messages",
     [](const std::string& tag) {
         return "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
                "conference_tag, text_value, status) values ('m-" +
                tag + "', 1, 1, 1001, 1001, 0, '" + tag + "', 'hello', 1)";
     },
     [](const std::string& tag) { return "conference_tag = '" + tag + "'"; }},
    {"recordings", "records.db", "recordings",
     [](const std::string& tag) {
         return "insert into recordings (id, job_id, conference_tag) values ('r-" + tag +
                "', 'job-" + tag + "', '" + tag + "')";
     },
     [](const std::string& tag) { return "conference_tag = '" + tag + "'"; }},
    {"recording objects", "storage.db", "blobs",
     [](const std::string& tag) {
         return "insert into blobs (id, owner_id, scope, object_key) values ('b-" + tag +
                "', 1001, 'recording:" + tag + "', 'objects/" + tag + "')";
     },
     [](const std::string& tag) { return "scope = 'recording:" + tag + "'"; }},
    {"chat mutes", "main.db", "chat_mutes",
     [](const std::string& tag) {
         return "insert into chat_mutes (owner_id, target_type, target_key, updated_at) values "
                "(1002, 'conference', '" +
                tag + "', 1)";
     },
     [](const std::string& tag) {
         return "target_type = 'conference' and target_key = '" + tag + "'";
     }},
    {"partner room", "integration.db", "rooms",
     [](const std::string& tag) {
         return "insert into rooms (external_id, conference_id, founder_id, conference_type, "
                "conference_grants, tag, title, teacher_token, student_token, created_at, "
                "updated_at) values ('x-" +
                tag + "', 1, 1001, 0, 0, '" + tag + "', 'Room', 't-" + tag + "', 's-" + tag +
                "', 1, 1)";
     },
     [](const std::string& tag) { return "tag = '" + tag + "'"; }},
    {"open statistics run", "stats.db", "conference_sessions",
     [](const std::string& tag) {
         return "insert into conference_sessions (conference_tag, started_at, last_activity_at) "
                "values ('" +
                tag + "', 1, 1)";
     },
     [](const std::string& tag) { return "conference_tag = '" + tag + "' and ended_at is null"; }},
};
constexpr int kStoreCount = static_cast<int>(std::size(kStores));

// A running core with the partner integration on, over real files in every store.
class RenamedConferenceState : public mvtest::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        WriteIni("[Integration]\nEnabled=1\n");
        core_ = Start();
        mvtest::AddAliceBobAndCarol(Main(), Processor::ProcessorPeer::Users(*core_));
    }

    long Save(long id, const std::string& tag) {
        std::string refusal;
        const long saved = core_->SaveConference(id, "Weekly", tag, "", 1001, 0, 0, "", refusal);
        EXPECT_GT(saved, 0) << refusal;
        return saved;
    }

    std::string Count(const Store& store, const std::string& tag) const {
        return One(dir_.File(store.file), std::string("select count(*) from ") + store.table +
                                              " where " + store.under(tag));
    }
};

// A renamed conference takes its state along, store by store in a fixed order, and a store that
// refuses stops the ones after it: the chat first; the recordings before their objects, since
// the start-up repair gives every recording's objects its row's scope, so that a failure between
// the two is mended at the next start rather than undone; the open statistics run last, as a run
// left under the former tag is ended at the next start.
TEST_F(RenamedConferenceState, StoresFollowTheTagInOrderUntilOneRefuses) {
    for (int refusing = -1; refusing < kStoreCount; ++refusing) {
        SCOPED_TRACE(refusing < 0 ? "no store refuses"
                                  : std::string(kStores[refusing].name) + " refuses");
        const std::string tag = "weekly-" + std::to_string(refusing + 1);
        const std::string renamed = tag + "-b";
        const long id = Save(0, tag);
        for (const Store& store : kStores) Sql(dir_.File(store.file), store.row(tag));
        if (refusing >= 0) {
            const Store& store = kStores[refusing];
            Sql(dir_.File(store.file), std::string("create trigger refuse before update on ") +
                                           store.table +
                                           " begin select raise(abort, 'refused'); end");
        }
        ASSERT_EQ(Save(id, renamed), id);
        for (int i = 0; i < kStoreCount; ++i) {
            SCOPED_TRACE(kStores[i].name);
            const bool moved = refusing < 0 || i < refusing;
            EXPECT_EQ(Count(kStores[i], renamed), moved ? "1" : "0");
            EXPECT_EQ(Count(kStores[i], tag), moved ? "0" : "1");
        }
        if (refusing >= 0) Sql(dir_.File(kStores[refusing].file), "drop trigger refuse");
    }
}

}  // namespace
