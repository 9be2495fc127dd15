#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/ConferenceKey.h"
#include "processor/registry/SpeakerRule.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;
using Session = ConferenceContainer::Session;

constexpr auto kPlain = Proto::ConferenceType::Undefined;
constexpr int64_t kStored = 7;
constexpr int64_t kOther = 8;
// Temporary conferences draw their ids from a range of their own, above every stored id.
constexpr int64_t kTemporary = (int64_t{1} << 52) + 1000;

// Two conferences as a server holds them: the stored one ("a", id 7) with Ann in it, and a
// temporary one ("x") with Tom in it. Each row changes them, then asks the registry through one
// key what it holds: the conference found (its id and tag, or none), who is in it, and which
// conferences each session counts itself in.
struct World {
    ConferenceContainer reg;
    Session ann = NewSession();
    Session tom = NewSession();
    World() {
        reg.AddConference("a", kStored, "Stored", "", kPlain, 1, 0, false);
        reg.AddConference("x", kTemporary, "", "", Proto::ConferenceType::Symmetric, 2, 0, true);
        EXPECT_TRUE(reg.TryAddClient(ConferenceKey::Id(kStored), 5, ann, 0, 0, true, true, false));
        EXPECT_TRUE(
            reg.TryAddClient(ConferenceKey::Id(kTemporary), 6, tom, 0, 0, true, true, false));
    }
    void Rename(int64_t id, const char* tag) {
        reg.UpdateConference(id, tag, "", "", kPlain, 1, 0, false, &SpeakerRule::Speaks);
    }
};

struct Case {
    const char* name;
    std::function<void(World&)> change;
    ConferenceKey key;
    int64_t id;       // the conference the key finds; -1 for none
    const char* tag;  // its tag now
    size_t clients;   // its connected sessions
    std::vector<int64_t> annIn;
    std::vector<int64_t> tomIn;
};

TEST(ConferenceKeyTable, AKeyFindsWhatItNamesThroughRenamesDeletesAndTakeOvers) {
    const auto none = [](World&) {};
    const auto renamed = [](World& w) { w.Rename(kStored, "b"); };
    const std::vector<int64_t> stored{kStored};
    const std::vector<int64_t> temporary{kTemporary};
    const std::vector<int64_t> nothing;
    const Case cases[] = {
        {"by tag", none, ConferenceKey::Tag("a"), kStored, "a", 1, stored, temporary},
        {"by id", none, ConferenceKey::Id(kTemporary), kTemporary, "x", 1, stored, temporary},
        {"by id after a rename", renamed, ConferenceKey::Id(kStored), kStored, "b", 1, stored,
         temporary},
        {"by the new tag after a rename", renamed, ConferenceKey::Tag("b"), kStored, "b", 1, stored,
         temporary},
        {"by the old tag after a rename", renamed, ConferenceKey::Tag("a"), -1, "", 0, stored,
         temporary},
        {"by the old tag once another conference holds it",
         [](World& w) {
             w.Rename(kStored, "b");
             w.reg.AddConference("a", kOther, "Next", "", kPlain, 1, 0, false);
         },
         ConferenceKey::Tag("a"), kOther, "a", 0, stored, temporary},
        {"by id after a rename there and back",
         [](World& w) {
             w.Rename(kStored, "b");
             w.Rename(kStored, "a");
         },
         ConferenceKey::Id(kStored), kStored, "a", 1, stored, temporary},
        {"by id after a delete",
         [](World& w) { w.reg.DeleteConference(ConferenceKey::Id(kStored)); },
         ConferenceKey::Id(kStored), -1, "", 0, nothing, temporary},
        {"by its tag after a delete",
         [](World& w) { w.reg.DeleteConference(ConferenceKey::Id(kStored)); },
         ConferenceKey::Tag("a"), -1, "", 0, nothing, temporary},
        {"by id after a delete and a new conference under the tag",
         [](World& w) {
             w.reg.DeleteConference(ConferenceKey::Tag("a"));
             w.reg.AddConference("a", kOther, "Next", "", kPlain, 1, 0, false);
         },
         ConferenceKey::Id(kStored), -1, "", 0, nothing, temporary},
        {"a tag taken over from a temporary conference, by the tag",
         [](World& w) { w.reg.AddConference("x", kOther, "Kept", "", kPlain, 2, 0, false); },
         ConferenceKey::Tag("x"), kOther, "x", 0, stored, nothing},
        {"a tag taken over from a temporary conference, by the temporary id",
         [](World& w) { w.reg.AddConference("x", kOther, "Kept", "", kPlain, 2, 0, false); },
         ConferenceKey::Id(kTemporary), -1, "", 0, stored, nothing},
        {"a tag taken over by a rename, by the tag", [](World& w) { w.Rename(kStored, "x"); },
         ConferenceKey::Tag("x"), kStored, "x", 1, stored, nothing},
        {"a tag taken over by a rename, by the temporary id",
         [](World& w) { w.Rename(kStored, "x"); }, ConferenceKey::Id(kTemporary), -1, "", 0, stored,
         nothing},
        {"a temporary conference ended by its last leave, by its id",
         [](World& w) { w.reg.DeleteClient(ConferenceKey::Id(kTemporary), w.tom); },
         ConferenceKey::Id(kTemporary), -1, "", 0, stored, nothing},
        {"the same id stored again under another tag",
         [](World& w) { w.reg.AddConference("c", kStored, "Again", "", kPlain, 1, 0, false); },
         ConferenceKey::Tag("a"), -1, "", 0, nothing, temporary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.change(w);
        EXPECT_EQ(w.reg.GetConferenceId(c.key), c.id);
        EXPECT_EQ(w.reg.GetClientsCount(c.key), c.clients);
        EXPECT_EQ(w.reg.GetClients(c.key).size(), c.clients);
        if (c.id != -1) EXPECT_EQ(w.reg.GetConferenceTag(c.id), c.tag);
        EXPECT_EQ(w.reg.GetConnectedClientConferenceIds(w.ann), c.annIn);
        EXPECT_EQ(w.reg.GetConnectedClientConferenceIds(w.tom), c.tomIn);
        // What a session counts itself in is what the registry holds, under the tag it has now.
        for (const Session& s : {w.ann, w.tom}) {
            const std::vector<int64_t> ids = w.reg.GetConnectedClientConferenceIds(s);
            std::vector<std::string> tags;
            for (const int64_t id : ids) {
                EXPECT_TRUE(w.reg.IsClientConnected(ConferenceKey::Id(id), s));
                tags.push_back(w.reg.GetConferenceTag(id));
            }
            EXPECT_EQ(w.reg.GetConnectedClientConferenceTags(s), tags);
            EXPECT_EQ(w.reg.GetConnectedClientConferenceTag(s), tags.empty() ? "" : tags[0]);
        }
    }
}

// A session's conferences follow it through a rename of the one it joined first and a change
// of connection.
TEST(ConferenceKeyTable, ASessionsConferencesKeepTheirJoiningOrderThroughARename) {
    World w;
    ASSERT_TRUE(w.reg.TryAddClient(ConferenceKey::Tag("x"), 5, w.ann, 0, 0, false, false, false));
    w.Rename(kStored, "b");
    EXPECT_EQ(w.reg.GetConnectedClientConferenceTags(w.ann), (std::vector<std::string>{"b", "x"}));
    const Session fresh = NewSession();
    ASSERT_TRUE(w.reg.ReplaceClientSession(w.ann, fresh));  // the first conference only
    EXPECT_EQ(w.reg.GetConnectedClientConferenceIds(fresh), std::vector<int64_t>{kStored});
    EXPECT_EQ(w.reg.GetConnectedClientConferenceIds(w.ann), std::vector<int64_t>{kTemporary});
    EXPECT_TRUE(w.reg.IsClientConnected(ConferenceKey::Tag("b"), fresh));
}

}  // namespace
}  // namespace Processor
