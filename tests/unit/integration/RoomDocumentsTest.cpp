/*
 * Compares the JSON documents built from a partner room with their exact text, so a renamed, added
 * or missing member shows up at once. One sample room feeds both the room document, which carries
 * the join links of teacher and student, and the join document, which describes the room to one
 * participant. Links start with the public address from the environment, so the fixture sets it
 * before each test and removes it afterwards.
 */
#include "integration/RoomDocuments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/Config.h"
#include "integration/PartnerStore.h"
#include "integration/PartnerText.h"

namespace {

using Integration::Room;

Room Sample() {
    Room r;
    r.conference_id = 42;
    r.founder_id = 7;
    r.conference_type = 1;
    r.conference_grants = 0x05000000;
    r.external_id = "course/17";
    r.tag = "lesson-0a1b2c3d";
    r.title = "Алгебра";
    // Appears in neither expected document, so a change that started to publish the description
    // would break the exact comparisons.
    r.description = "not shown";
    r.starts_at = "2026-12-15T09:00:00Z";
    r.status = "scheduled";
    // Both tokens contain the word "token", which is what allows the join test to detect a leak by
    // searching for that word.
    r.teacher_token = "T-teacher_token_0123456789abcdef";
    r.student_token = "S-student_token_0123456789abcdef";
    r.teacher_display_name = "Ms Ada";
    r.student_display_name = "Student";
    return r;
}

class RoomDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing slash is deliberate: the expected links have a single slash after the host,
        // so the address must lose its own.
        setenv("MV_SERVER_URL", "https://meet.example/", 1);
        Common::ReloadEnv();
    }
    void TearDown() override {
        unsetenv("MV_SERVER_URL");
        Common::ReloadEnv();
    }
};

TEST_F(RoomDocumentsTest, RoomDocumentCarriesBothLinks) {
    // ends_at is never set in the sample and has to appear as an empty string, not be left out.
    // The two participant links use the tokens under /j/, while join_url uses the tag.
    EXPECT_EQ(
        Integration::WriteJson(Integration::RoomJson(Sample())),
        R"({"ends_at":"","external_id":"course/17",)"
        R"("join_url":"https://meet.example/conferences/lesson-0a1b2c3d","layout_mode":"webinar",)"
        R"("room_id":42,"starts_at":"2026-12-15T09:00:00Z","status":"scheduled",)"
        R"("student":{"display_name":"Student"},)"
        R"("student_join_url":"https://meet.example/j/S-student_token_0123456789abcdef",)"
        R"("tag":"lesson-0a1b2c3d","teacher":{"display_name":"Ms Ada"},)"
        R"("teacher_join_url":"https://meet.example/j/T-teacher_token_0123456789abcdef",)"
        R"("title":"Алгебра"})");
}

TEST_F(RoomDocumentsTest, JoinDocumentNamesTheRoleAndNoToken) {
    struct Case {
        const char* role;
        const char* displayName;
    };
    // Only the exact text teacher selects the teacher's display name. The capitalised form and the
    // empty role both get the student's, while the role member repeats whatever was passed in.
    const Case kCases[] = {{"teacher", "Ms Ada"}, {"student", "Student"}, {"Teacher", "Student"},
                           {"", "Student"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.role);
        const std::string text =
            Integration::WriteJson(Integration::JoinJson(Sample(), c.role));
        EXPECT_EQ(text,
                  std::string(R"({"display_name":")") + c.displayName +
                      R"(","ends_at":"","external_id":"course/17",)"
                      R"("features":{"chat":false,"main_navigation":false,)"
                      R"("recording_controls":false,"transcription":false},)"
                      R"("join_url":"https://meet.example/conferences/lesson-0a1b2c3d",)"
                      R"("layout_mode":"webinar","recording":{"mode":"automatic"},"result":200,)"
                      R"("role":")" +
                      c.role +
                      R"(","room_id":42,"starts_at":"2026-12-15T09:00:00Z",)"
                      R"("status":"scheduled","tag":"lesson-0a1b2c3d","title":"Алгебра",)"
                      R"("ui_profile":"partner_videoroom"})");
        // Redundant while the exact text matches, but it keeps the rule in force if someone
        // updates the expected text with a token in it.
        EXPECT_EQ(text.find("token"), std::string::npos);
    }
}

TEST_F(RoomDocumentsTest, OnlyTheConferenceLinkEncodesTheTag) {
    Room r = Sample();
    // A space and braces are not allowed as they stand in a URL path, so an unencoded link would
    // differ visibly from the expected one.
    r.tag = "a b{c}";
    const nlohmann::json doc = Integration::RoomJson(r);
    // Each such character turns into a percent sign and two lower-case hex digits: the space into
    // %20, the braces into %7b and %7d. The tag member keeps the raw text, since other lookups
    // need the real tag.
    EXPECT_EQ(doc["join_url"], "https://meet.example/conferences/a%20b%7bc%7d");
    EXPECT_EQ(doc["tag"], "a b{c}");
}

}  // namespace
