#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/conference/ConferenceSchedule.h"
#include "proto/Conference.h"

namespace spdlog {
class logger;
}
namespace db {
class connection;
class query;
}  // namespace db

namespace Processor {

class ConferenceContainer;

// The stored conference's own fields as every conference list shows them (not its schedule or
// members): `kConferenceRecords` selects them for every live conference, and a condition
// appended with "and" narrows it; `ReadConferenceRecord` takes them from the current row.
extern const std::string_view kConferenceRecords;
Proto::Conference ReadConferenceRecord(db::query& q);

// The stored live conferences as the users' "conferences_list" frames show them, kept between
// lists: each conference is read from the database when it is told to have changed (or when
// everything is read again), and the parts that change without a write (the participants, the
// members' presence, the next scheduled start) are worked out again when asked. Each
// conference is held written out in the three forms a user can see it in (as its founder, as
// a stored member, as an outsider), so a whole list is a concatenation, and a change is the
// one conference in the form its reader sees.
//
// An outsider (neither founder nor stored member) gets the conference marked deleted, without
// its members or participants, and with its tag only when the conference is open (no stored
// member), so that only someone who may join learns where to.
//
// Not thread-safe: one owner (the list worker) calls everything. A read that fails is logged
// on `error` and leaves the conferences it could not read as they were.
class ConferenceListSnapshot {
public:
    // What the volatile parts are worked out from: the registry's participants, the users
    // logged on now, the time (and when the local day ends, after which the next starts are
    // looked for again).
    struct Live {
        const ConferenceContainer& conferences;
        const std::unordered_set<int64_t>& online;
        int64_t now = 0;
        int64_t dayEnds = 0;  // NextLocalMidnight(now)
    };

    // What a user sees of one conference.
    enum class View : uint8_t { none, outsider, member, founder };

    // What the database holds of one conference.
    struct Stored {
        // The stored fields and the members (rank order, the founder's with presenter),
        // nothing volatile filled in.
        Proto::Conference record;
        std::vector<ScheduleEntry> schedule;
        std::vector<int64_t> memberIds;  // sorted
    };
    // One conference as held: what is stored, the volatile parts it was written out with, and
    // the three forms.
    struct Entry {
        std::shared_ptr<const Stored> stored;
        uint32_t participants = 0;
        std::vector<bool> online;  // by member position
        int64_t listedUntil = 0;   // the next start shown holds until then
        std::string asFounder;
        std::string asMember;
        std::string asOutsider;

        int64_t Id() const { return stored->record.id; }
        const std::string& Form(View view) const;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    // One conference that changed between two states of the snapshot: null before, a new one;
    // null after, one that is gone. Only changes that alter some form are reported.
    struct Change {
        int64_t id = 0;
        EntryPtr before;
        EntryPtr after;
        bool founderChanged = false;
        bool memberChanged = false;
        bool outsiderChanged = false;
    };
    using Changes = std::vector<Change>;

    explicit ConferenceListSnapshot(spdlog::logger& error);
    ~ConferenceListSnapshot();
    ConferenceListSnapshot(const ConferenceListSnapshot&) = delete;
    ConferenceListSnapshot& operator=(const ConferenceListSnapshot&) = delete;

    // Whether ReloadAll has run once.
    bool Loaded() const { return loaded_; }
    size_t Size() const { return entries_.size(); }

    // Reads every live conference; the changes are every difference to what was held (none the
    // first time, when nothing was shown yet).
    Changes ReloadAll(db::connection& conn, const Live& live);
    // Reads these conferences again (gone when no live row holds the id); the participants
    // stay as shown when kept.
    Changes Reload(db::connection& conn, const std::vector<int64_t>& ids, const Live& live,
                   bool keepParticipants = false);
    // The participants, presence and next start of the conferences under these tags, again.
    Changes Recount(const std::vector<std::string>& tags, const Live& live);
    Changes RecountIds(const std::vector<int64_t>& ids, const Live& live);
    // The conference as if it were new (a change from nothing), when it is held.
    Changes Announce(const std::vector<int64_t>& ids) const;
    // Presence and next start of every conference, again: a whole list shows them as they
    // are. Nobody is told of these alone (the caller sends them with other changes of the same
    // conferences).
    Changes RefreshPresence(const Live& live);

    // The whole frame {"conferences_list":[...]} for the user.
    std::string Render(int64_t userId) const;
    // {"conferences_list":[...]} with the changed conferences the user sees differently now, or
    // empty when there are none: each in the form the user sees now, a conference that is gone
    // as its deletion to those who saw it live. With every, each changed conference whatever
    // the user saw before (for a session shown a whole list while the changes waited).
    static std::string RenderChanges(int64_t userId, const Changes& changes, bool every = false);

    static View ViewOf(const Entry& e, int64_t userId);
    // The end of the local day that `now` falls in.
    static int64_t NextLocalMidnight(int64_t now);

private:
    // The entry written out with the volatile parts as they are now (the participants given,
    // when they are to stay as shown).
    EntryPtr Make(std::shared_ptr<const Stored> stored, const Live& live,
                  const uint32_t* participants = nullptr) const;
    // Replaces (or removes, with null) the held entry and records the change when it shows.
    void Put(int64_t id, EntryPtr after, Changes& changes);
    // Reads conferences: every live one (all), or those with the given ids.
    std::unordered_map<int64_t, std::shared_ptr<Stored>> Read(db::connection& conn,
                                                              const std::vector<int64_t>* ids,
                                                              bool& ok) const;

    spdlog::logger& error_;
    bool loaded_ = false;
    std::map<int64_t, EntryPtr> entries_;                // by id: the order of the list
    std::unordered_map<std::string, int64_t> byTag_;    // tag -> id of the held conference
    size_t longest_ = 0;  // the longest form of each entry, summed: a list's size bound
};

}  // namespace Processor
