/*
 * Checks who may change owner-level rights, and with what status and reply text admin commands are
 * refused. The first test calls the rule function directly with rights masks, so it needs no API
 * or database. The second sends request bodies through a fixture that holds the API and a log
 * capture, and compares the answers byte for byte. Both tests walk a table and name the current
 * row in the trace, so a failure points at its case.
 */
#include <gtest/gtest.h>

#include "processor/admin/AdminDirectory.h"
#include "tests/support/AdminApiCore.h"
#include "tests/support/LogCapture.h"

namespace {

using Processor::AdminDirectory::OwnerRuleRefusal;

// Single-bit masks (bits 20, 21, 22 and 25) that rows combine with |. Besides the owner and
// administrator bits, kAi and kPublicGroups stand for rights that an administrator may not hand
// out.
constexpr uint32_t kOwner = 0x100000, kAdmin = 0x200000, kAi = 0x400000, kPublicGroups = 0x2000000;

// Who may touch owner rights. Cases here never take the owner bit from an owner, so the count
// of owners (the last-owner rule, shown end to end) is not consulted.
TEST(AdminDirectoryTest, OnlyOwnersChangeOwnerRights) {
    struct Case {
        const char* what;
        uint32_t caller;
        // Signed and wider than the 32-bit masks, so a negative marker cannot collide with a real
        // rights value. In before, -1 means there is no account yet; in after, -1 means the
        // request leaves the rights alone.
        int64_t before, after;  // -1 new account / unchanged, -2 delete
        int code;               // 200: allowed
    };
    // What counts for an administrator is the difference between the masks. Going from 0x400001 to
    // 0x400000 changes bit 0 alone and passes, though an owner-only bit is set on both sides;
    // going from 0x1 to 0x2000001 adds an owner-only bit and gets 403. An account holding the
    // owner bit is closed to an administrator even when its rights stay as they are.
    const Case kCases[] = {
        {"admin creates a plain user", kAdmin, -1, 0x1, 200},
        {"admin creates a user with an owner-only right", kAdmin, -1, kAi, 403},
        {"admin creates an administrator", kAdmin, -1, kAdmin, 403},
        {"owner creates an administrator", kOwner, -1, kAdmin | kPublicGroups, 200},
        {"admin edits a plain user's low bits", kAdmin, 0x1, 0x31, 200},
        {"admin keeps a user's owner-only bits unchanged", kAdmin, kAi | 0x1, kAi, 200},
        {"admin grants an owner-only right", kAdmin, 0x1, 0x1 | kPublicGroups, 403},
        {"admin removes an administrator's bit", kAdmin, kAdmin, 0, 403},
        {"admin edits an owner without touching grants", kAdmin, kOwner, -1, 403},
        {"admin deletes an owner", kAdmin, kOwner | kAdmin, -2, 403},
        {"admin deletes a plain user", kAdmin, 0x1, -2, 200},
        {"owner makes another owner", kOwner, 0x1, kOwner | 0x1, 200},
        {"owner edits an owner keeping the bit", kOwner, kOwner, kOwner | kAi, 200},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        int code = 200;
        const std::string why = OwnerRuleRefusal(c.caller, c.before, c.after, &code);
        // An empty reason means allowed, so the code is read just for a refusal.
        EXPECT_EQ(why.empty() ? 200 : code, c.code) << why;
    }
}

// The log capture is declared before the API, so it is built first and destroyed last and covers
// the API's whole life.
class DirectoryCommandsTest : public ::testing::Test {
protected:
    // The token "admin" carries the administrator bit without the owner bit. Rows with an empty
    // token call without a login.
    void SetUp() override { t_.core.tokens = {{"admin", {2, kAdmin}}}; }
    mvtest::LogCapture logs_;
    mvtest::ApiUnderTest t_;
};

// Requests refused before the core is asked for anything: the body's shape and types, and the
// self-registration switch (off in this core).
TEST_F(DirectoryCommandsTest, Refusals) {
    struct Case {
        const char* token;
        const char* path;
        const char* body;
        int status;
        const char* reply;
    };
    constexpr int kPost = 4;
    // Two reply shapes occur: the admin_ commands answer with message and result, the others with
    // code and message. For register_user a login of the wrong type gives 400 although
    // registration is off, while an array body gives the 403 of the switch. The id
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it must pass as a valid integer
    // and end in "not found", not in "bad request".
    const Case kCases[] = {
        {"", "v1.0/register_user", R"({"login":"newbie","password":"Correct-horse-7"})", 403,
         R"({"code":403,"message":"Forbidden to self register"})"},
        {"", "v1.0/register_user", "[1]", 403,
         R"({"code":403,"message":"Forbidden to self register"})"},
        {"", "v1.0/register_user", R"({"login":5})", 400,
         R"({"code":400,"message":"Bad request"})"},
        {"", "v1.0/register_user", "{\"login\":\"\xff\xfe\"}", 400,
         R"({"code":400,"message":"Bad request"})"},
        {"admin", "v1.0/admin_save_user", R"({"id":"7","name":"a","login":"b"})", 400,
         R"({"message":"Bad request","result":400})"},
        {"admin", "v1.0/admin_save_user", R"({"id":0,"name":"a","login":"b","group_ids":[1,"x"]})",
         400, R"({"message":"Bad request","result":400})"},
        {"admin", "v1.0/admin_save_user", "[]", 400, R"({"message":"Bad request","result":400})"},
        {"admin", "v1.0/admin_save_user", R"({"id":0,"login":"b"})", 400,
         R"({"message":"Name and login are required","result":400})"},
        {"admin", "v1.0/admin_save_user", R"({"id":0,"name":"a","login":"b"})", 400,
         R"({"message":"Password is required","result":400})"},
        {"admin", "v1.0/admin_save_user", R"({"id":9007199254740993,"name":"a","login":"b"})", 404,
         R"({"message":"User not found","result":404})"},
        {"admin", "v1.0/admin_delete_user", R"({})", 404,
         R"({"message":"User not found","result":404})"},
        {"admin", "v1.0/admin_save_group", R"({"name":"a","tag":""})", 400,
         R"({"message":"Name and tag are required","result":400})"},
        {"admin", "v1.0/admin_save_group", R"({"id":4,"name":"a","tag":"t"})", 404,
         R"({"message":"Group not found","result":404})"},
        {"admin", "v1.0/admin_save_group", R"({"name":"a","tag":"t","limited":1})", 400,
         R"({"message":"Bad request","result":400})"},
        {"admin", "v1.0/admin_delete_group", R"({"id":0})", 404,
         R"({"message":"Group not found","result":404})"},
        {"admin", "v1.0/edit_group", R"({"id":3})", 404,
         R"({"code":404,"message":"Group not found"})"},
        {"admin", "v1.0/delete_user", R"({"login":"ghost"})", 404,
         R"({"code":404,"message":"User not found"})"},
        {"admin", "v1.0/redirect_user", R"({"login":"ghost","url":"x"})", 404,
         R"({"code":404,"message":"User not connected"})"},
        {"admin", "v1.0/edit_user", R"({"id":12})", 404,
         R"({"code":404,"message":"User not found"})"},
        {"admin", "v1.0/send_message", R"({"delivery_messages":[]})", 401,
         R"({"code":401,"message":"Unauthorized"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        // The whole table runs against one API object, so a row that changed its state would
        // disturb the rows after it.
        const auto r = t_.Call(c.token, kPost, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        // Compared as text, so key order and spacing are part of what is checked.
        EXPECT_EQ(r.body, c.reply);
    }
}

}  // namespace
