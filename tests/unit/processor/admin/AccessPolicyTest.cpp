/*
 * Checks the access policy document that the admin API builds from a token and a grant word. The
 * grant word decides the role, the effective capabilities and the enabled bits, while the token
 * serves to find the logged-on client whose id, login and name are shown. Roles, capabilities and
 * audit events are fixed catalogues, the same for different callers. The tests parse the document
 * through one helper, which also checks its exact text form.
 */
#include "processor/admin/API.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/AdminApiCore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSession.h"

namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// The capabilities that each role in these tests has, even with no useful grant bit. Order counts,
// because the lists are compared element by element.
const Names kBase = {"chat.use", "conferences.join"};
const Names kAdministrative = {"admin.access",  "admin.monitoring",   "users.manage",
                               "groups.manage", "conferences.manage", "audit.view"};

// Takes the first list by value, so the shared constants stay unchanged. It appends in order and
// does not remove duplicates.
Names Plus(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class AccessPolicyTest : public ::testing::Test {
protected:
    // Calls the API directly with the grants given, so a test can combine any token with any grant
    // word, even one the client does not have.
    Json Policy(std::string_view token, uint32_t grants) {
        const std::string text = t_.api.GetAccessPolicy(token, grants);
        Json doc = Json::parse(text);
        EXPECT_EQ(doc.dump(), text);  // compact, members in key order
        return doc;
    }
    mvtest::LogCapture logs_;
    mvtest::ApiUnderTest t_;
};

TEST_F(AccessPolicyTest, RoleAndEffectiveCapabilitiesFollowTheGrantWord) {
    const Names kOwnerAll = Plus(Plus(kBase, kAdministrative),
                                 {"conferences.create", "groups.private.create",
                                  "groups.public.create", "recordings.access", "ai.access"});
    struct Case {
        uint32_t grants;
        const char* role;
        Names effective;
        Names enabled;  // "grant_bits" shown enabled
    };
    // Owner wins when both role bits are set, as in 0x300000. An administrator gets the management
    // capabilities but not recordings, AI or creation without their own bits: 0x1200020 is
    // 0x1000000 for private groups, 0x200000 for admin and 0x20 for the consolidator. The
    // transport bits in 0x30 show as enabled yet add no capability.
    const Case kCases[] = {
        {0x100000, "owner", kOwnerAll, {"platform.owner"}},
        {0x300000, "owner", kOwnerAll, {"platform.owner", "platform.admin"}},
        {0x200000, "admin", Plus(kBase, kAdministrative), {"platform.admin"}},
        {0x1200020,
         "admin",
         Plus(Plus(kBase, kAdministrative), {"groups.private.create"}),
         {"transport.consolidator", "platform.admin", "groups.private.create"}},
        {0x1, "user", Plus(kBase, {"conferences.create"}), {"conferences.create"}},
        {0x30, "user", kBase, {"transport.udp.deny", "transport.consolidator"}},
        {0xC00000,
         "user",
         Plus(kBase, {"recordings.access", "ai.access"}),
         {"ai.access", "recordings.access"}},
        {0x2000000, "user", Plus(kBase, {"groups.public.create"}), {"groups.public.create"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.grants);
        const Json doc = Policy("t", c.grants);
        EXPECT_EQ(doc["current_user"]["role"], c.role);
        EXPECT_EQ(doc["current_user"]["grants"], c.grants);
        EXPECT_EQ(doc["effective_capabilities"].get<Names>(), c.effective);
        Names enabled;
        ASSERT_EQ(doc["grant_bits"].size(), 9u);
        // Collects the enabled ids in array order, which runs from the lowest bit to the highest;
        // the expected lists have to follow it.
        for (const Json& bit : doc["grant_bits"]) {
            if (bit["enabled"].get<bool>()) enabled.push_back(bit["id"]);
        }
        EXPECT_EQ(enabled, c.enabled);
    }
}

TEST_F(AccessPolicyTest, CataloguesAreFixedAndInOrder) {
    // An owner and a plain user are compared, since their documents differ most outside the
    // catalogues.
    const Json a = Policy("t", 0x100000);
    const Json b = Policy("t", 0x1);
    for (const char* key : {"roles", "capabilities", "audit_events"}) {
        EXPECT_EQ(a[key], b[key]) << key;
    }
    Names keys;
    for (const auto& [key, value] : a.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Names{"audit_events", "capabilities", "current_user", "effective_capabilities",
                           "grant_bits", "roles"}));
    Names capabilities;
    for (const Json& c : a["capabilities"]) capabilities.push_back(c["id"]);
    // This is an array with its own fixed order, not an alphabetical one, and the index checks
    // below depend on it: 0 is the first entry and 12 the last of 13.
    EXPECT_EQ(capabilities, (Names{"admin.access", "admin.monitoring", "users.manage",
                                   "groups.manage", "groups.private.create", "groups.public.create",
                                   "conferences.manage", "conferences.create", "recordings.access",
                                   "ai.access", "audit.view", "chat.use", "conferences.join"}));
    EXPECT_EQ(a["capabilities"][0].dump(),
              R"({"grant":"platform.admin","id":"admin.access","roles":["owner","admin"]})");
    EXPECT_EQ(
        a["capabilities"][12].dump(),
        R"({"grant":null,"id":"conferences.join","roles":["owner","admin","verified","user"]})");
    EXPECT_EQ(a["roles"][3].dump(),
              R"({"capabilities":["chat.use","conferences.join"],"grant":null,"id":"user"})");
    EXPECT_EQ(a["roles"][2].dump(),
              R"({"capabilities":["conferences.create","groups.private.create"],)"
              R"("grant":"conferences.create","id":"verified"})");
    EXPECT_EQ(a["audit_events"].size(), 10u);
    EXPECT_EQ(a["audit_events"][9], "conference.reviewed");
    // Index 3 is the position in the list, not the bit number: bits 0, 4 and 5 come before bit 20.
    EXPECT_EQ(a["grant_bits"][3].dump(), R"({"bit":20,"enabled":true,"id":"platform.owner"})");
}

TEST_F(AccessPolicyTest, CurrentUserComesFromTheLoggedOnClient) {
    auto session = std::make_shared<mvtest::RecordingSession>();
    // The id 7000000000 does not fit in 32 bits, so it would come out changed if any step narrowed
    // it.
    const auto added = t_.clients.AddClient(session, Proto::MemberType(1), "ann", "Ann \xD0\x96",
                                            7000000000LL, {}, 1, 0x100000, 0, "k", "tok-ann", "");
    ASSERT_EQ(added.id, 7000000000LL);

    // The client was added with 0x100000, but the document shows 2097152, which is 0x200000, and
    // the role "admin": both follow the grants passed in, not the stored client.
    Json doc = Policy("tok-ann", 0x200000);
    EXPECT_EQ(doc["current_user"].dump(),
              "{\"grants\":2097152,\"id\":7000000000,\"login\":\"ann\",\"name\":\"Ann \xD0\x96\","
              "\"role\":\"admin\"}");

    // With no client for the token, the id is -1 and the names are empty; the role still comes
    // from the grants.
    doc = Policy("tok-other", 0x200000);
    EXPECT_EQ(doc["current_user"].dump(),
              R"({"grants":2097152,"id":-1,"login":"","name":"","role":"admin"})");
}

// A stored name that is not UTF-8 still gives a document.
TEST_F(AccessPolicyTest, NameThatIsNotUtf8) {
    auto session = std::make_shared<mvtest::RecordingSession>();
    t_.clients.AddClient(session, Proto::MemberType(1), "bob", "B\xFF", 8, {}, 1, 0, 0, "k",
                         "tok-bob", "");
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD. Left in place it would make the
    // helper's parse throw.
    const Json doc = Policy("tok-bob", 0x100000);
    EXPECT_EQ(doc["current_user"]["name"], "B\xEF\xBF\xBD");
}

}  // namespace
