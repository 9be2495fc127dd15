/*
 * Checks the conferences_list command, an array of conferences directly under the command's key.
 * Expected frames are mostly built from Conference::Serialize(), and reads are judged by their
 * outcome together with the ids in the list afterwards.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdConferencesList.h"

namespace cmd_conferences_list_test {

using Proto::Conference;
using Proto::CONFERENCES_LIST::Command;
using namespace MediaCmdTest;

TEST(CmdConferencesListTest, Writing) {
    const Conference a(1, true);
    const Conference b("weekly");
    EXPECT_EQ(Command().Serialize(), R"({"conferences_list":[]})");
    EXPECT_EQ(Command({a}).Serialize(), R"({"conferences_list":[)" + a.Serialize() + "]}");
    EXPECT_EQ(Command({a, b}).Serialize(),
              R"({"conferences_list":[)" + a.Serialize() + "," + b.Serialize() + "]}");
    // Spelled out in full, unlike the cases above, so that a change in how a conference is written
    // shows up here too: the empty avatar and the zero participants_count are written.
    EXPECT_EQ(
        Command({Conference(42, true)}).Serialize(),
        R"({"conferences_list":[{"id":42,"avatar":"","participants_count":0,"deleted":1,"members":[]}]})");
}

TEST(CmdConferencesListTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::vector<int64_t> ids;  // of the list after reading, which held conference 9 before
    };
    // Reading adds to the list instead of replacing it, so conference 9 stays in front, and null
    // adds nothing. When the second conference lacks its id, the read ends in map::at but the
    // first one stays, giving 9 and 1. Values of an object are taken in key order, "a" before "b".
    const Case kCases[] = {
        {R"({"conferences_list":null})", "ok", {9}},
        {R"({"conferences_list":[{"id":1,"members":[]}]})", "ok", {9, 1}},
        {R"({"conferences_list":{"b":{"id":2,"members":[]},"a":{"id":1,"members":[]}}})",
         "ok",
         {9, 1, 2}},
        {R"({"conferences_list":[1]})", kObject + "number", {9}},
        {R"({"conferences_list":"x"})", kObject + "string", {9}},
        {R"({"conferences_list":[{"id":1,"members":[]},{"name":"x","members":[]}]})",
         "map::at",
         {9, 1}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record({Conference(int64_t{9})});
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        std::vector<int64_t> ids;
        for (const Conference& conference : record.conference_list) ids.push_back(conference.id);
        EXPECT_EQ(ids, c.ids);
    }
}

}  // namespace
