/*
 * Keeps the conference list in memory, already written out per kind of reader, so that lists and
 * change frames are built by joining strings. Data flows one way: Read collects database rows into
 * Stored, Make adds the live parts and writes the three forms, and Put swaps the entry in and
 * records what changed. The reloading, recounting and presence methods differ in what they read
 * again, but each goes through Make and Put. Put alone edits entries_, byTag_ and longest_, which
 * keeps the three in step. The Changes they return are turned into one user's frame by
 * RenderChanges, while Render joins the held forms into a whole list.
 */
#include "processor/conference/ConferenceListSnapshot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"

namespace Processor {
namespace {

constexpr std::string_view kAllSchedules =
    "select s.conference_id, s.schedule_time, s.weak_days, s.time_limit from conference_scheduler "
    "s join conferences c on c.id = s.conference_id where c.deleted is null order by "
    "s.conference_id, s.schedule_time, s.id";
// The order by rank fixes the order of record.members, and Entry::online is indexed by that same
// order.
constexpr std::string_view kAllMembers =
    "select m.conference_id, m.client_id, m.grants, u.login, u.name from conference_clients m "
    "join clients u on m.client_id = u.id join conferences c on c.id = m.conference_id where "
    "c.deleted is null order by m.conference_id, m.rank, m.id";
constexpr std::string_view kOneSchedule =
    "select conference_id, schedule_time, weak_days, time_limit from conference_scheduler where "
    "conference_id = ? order by schedule_time, id";
constexpr std::string_view kOneMembers =
    "select m.conference_id, m.client_id, m.grants, u.login, u.name from conference_clients m "
    "join clients u on m.client_id = u.id where m.conference_id = ? order by m.rank, m.id";
constexpr std::string_view kFrameHead = R"({"conferences_list":[)";
constexpr std::string_view kFrameTail = "]}";

// Passes the result on as a bool, so that Read can chain its three queries with && and skip the
// later ones after a failure.
bool Check(spdlog::logger& error, std::string_view what, const db::result& r) {
    if (!r) error.error("ConferencesList :: {0} could not be read: {1}", what, r.message());
    return static_cast<bool>(r);
}

// The extra 1 is for the comma before the entry. Forms of 300, 280 and 90 bytes count as 301,
// whichever of them a user gets.
size_t Longest(const ConferenceListSnapshot::Entry& e) {
    return std::max({e.asFounder.size(), e.asMember.size(), e.asOutsider.size()}) + 1;
}

}  // namespace

const std::string_view kConferenceRecords =
    "select c.id, c.tag, c.name, c.descr, c.type, c.grants, u.name, u.id, c.avatar from "
    "conferences c join clients u on c.founder_id = u.id where c.deleted is null";

// The column numbers follow the select list of kConferenceRecords, so the two must be changed
// together: column 6 is the founder's name and column 7 the founder's id.
Proto::Conference ReadConferenceRecord(db::query& q) {
    Proto::Conference c;
    c.id = q.get_int64(0);
    c.tag = q.get_string(1);
    c.name = q.get_string(2);
    c.descr = q.get_string(3);
    c.type = static_cast<Proto::ConferenceType>(q.get_int32(4));
    c.grants = static_cast<uint32_t>(q.get_int32(5));
    c.founder = q.get_string(6);
    c.founder_id = q.get_int64(7);
    c.avatar = q.get_string(8);
    return c;
}

const std::string& ConferenceListSnapshot::Entry::Form(View view) const {
    switch (view) {
        case View::founder:
            return asFounder;
        case View::member:
            return asMember;
        default:
            return asOutsider;
    }
}

ConferenceListSnapshot::ConferenceListSnapshot(spdlog::logger& error) : error_(error) {}

ConferenceListSnapshot::~ConferenceListSnapshot() = default;

// The founder is tested first, so a founder who is also a stored member gets the founder's form.
// The binary search relies on Read having sorted memberIds. View::none is not returned from here;
// RenderChanges uses it for a missing entry.
ConferenceListSnapshot::View ConferenceListSnapshot::ViewOf(const Entry& e, int64_t userId) {
    if (e.stored->record.founder_id == userId) return View::founder;
    const std::vector<int64_t>& ids = e.stored->memberIds;
    return std::binary_search(ids.begin(), ids.end(), userId) ? View::member : View::outsider;
}

int64_t ConferenceListSnapshot::NextLocalMidnight(int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm day{};
    localtime_r(&t, &day);
    // mktime normalizes the overflow, so day 32 of January becomes 1 February.
    day.tm_mday += 1;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at that midnight, since it may differ
    // from now; a local day can last 23 or 25 hours.
    day.tm_isdst = -1;
    const int64_t next = static_cast<int64_t>(std::mktime(&day));
    // The result must lie after now even if mktime fails and returns -1; otherwise entries would
    // count as stale from the moment they are made.
    return next > now ? next : now + 1;
}

// Runs records first, then schedules and members, which are attached to the records found. A null
// ids means every live conference. The ids given must be distinct: a repeated one would have its
// schedule and member rows added twice. When ok comes back false the map may be partly filled, and
// the callers discard it.
std::unordered_map<int64_t, std::shared_ptr<ConferenceListSnapshot::Stored>>
ConferenceListSnapshot::Read(db::connection& conn, const std::vector<int64_t>* ids,
                             bool& ok) const {
    std::unordered_map<int64_t, std::shared_ptr<Stored>> out;
    ok = true;
    db::query q(conn);
    // Runs the statement once (all) or once per id, handing each row to `row`.
    const auto each = [&](std::string_view all, std::string_view one, const auto& row) {
        if (ids == nullptr) {
            q.prepare(all);
            while (q.step()) row();
            return q.finish();
        }
        db::result r;
        for (const int64_t id : *ids) {
            q.prepare(one);
            q.set(0, id);
            while (q.step()) row();
            r = q.finish();
            if (!r) break;
        }
        return r;
    };
    const std::string oneRecord = std::string(kConferenceRecords) + " and c.id = ?";
    ok = Check(error_, "Conferences", each(kConferenceRecords, oneRecord, [&] {
                   auto s = std::make_shared<Stored>();
                   s->record = ReadConferenceRecord(q);
                   out.emplace(s->record.id, std::move(s));
               }));
    ok = ok && Check(error_, "Schedules", each(kAllSchedules, kOneSchedule, [&] {
                         // The per-id schedule and member queries do not filter out deleted
                         // conferences, so rows without a record from the first query are dropped
                         // here.
                         const auto it = out.find(q.get_int64(0));
                         if (it == out.end()) return;
                         it->second->schedule.push_back({q.get_int64(1),
                                                         static_cast<uint32_t>(q.get_int32(2)),
                                                         q.get_int64(3)});
                     }));
    ok = ok && Check(error_, "Conference members", each(kAllMembers, kOneMembers, [&] {
                         const auto it = out.find(q.get_int64(0));
                         if (it == out.end()) return;
                         Proto::Conference& c = it->second->record;
                         Proto::Member m;
                         m.id = q.get_int64(1);
                         m.grants = static_cast<uint32_t>(q.get_int32(2));
                         // The presenter grant is added in memory only, so the forms show it for
                         // the founder whatever the member row holds.
                         if (m.id == c.founder_id) m.grants |= MemberGrant::presenter;
                         m.login = q.get_string(3);
                         m.name = q.get_string(4);
                         it->second->memberIds.push_back(m.id);
                         c.members.push_back(std::move(m));
                     }));
    // Only the ids are sorted, for ViewOf's binary search and for comparing viewers in Put;
    // record.members stays in rank order.
    for (auto& [id, s] : out) std::sort(s->memberIds.begin(), s->memberIds.end());
    return out;
}

// Builds a new entry and leaves the stored part untouched, so the same Stored can be shared by
// successive entries. A null participants takes the count from the registry; otherwise the given
// number is kept.
ConferenceListSnapshot::EntryPtr ConferenceListSnapshot::Make(std::shared_ptr<const Stored> stored,
                                                              const Live& live,
                                                              const uint32_t* participants) const {
    auto e = std::make_shared<Entry>();
    e->stored = std::move(stored);
    // A working copy: the live fields are filled in here, and it is then stripped step by step,
    // from the founder's form to the member's to the outsider's. The order matters, because what
    // is cleared for the outsider is not put back.
    Proto::Conference c = e->stored->record;
    e->participants = participants != nullptr
                          ? *participants
                          : static_cast<uint32_t>(
                                live.conferences.GetClientsCount(ConferenceKey::Id(c.id)));
    e->online.reserve(c.members.size());
    for (Proto::Member& m : c.members) {
        const bool online = live.online.count(m.id) != 0;
        e->online.push_back(online);
        m.state = online ? Proto::MemberState::Online : Proto::MemberState::Offline;
    }
    // The next start also decides how long the entry holds. With now 1000 and dayEnds 5000, a soon
    // of 1500 gives listedUntil 1500, while a soon of 0 or of 9000 gives 5000.
    const ListedSchedule s = ChooseListedSchedule(e->stored->schedule, live.now);
    c.schedule_time = static_cast<uint64_t>(s.time);
    c.schedule_week_days = s.weekDays;
    c.schedule_duration = static_cast<uint64_t>(s.length);
    c.schedule_soon_time = static_cast<uint64_t>(s.soon);
    // The choice holds while no start it looked at passes and the seven days it looked at stay.
    e->listedUntil = s.soon > live.now ? std::min(s.soon, live.dayEnds) : live.dayEnds;

    c.participants_count = e->participants;
    c.connect_members = true;
    c.SerializeTo(e->asFounder);
    c.connect_members = false;
    c.SerializeTo(e->asMember);
    // Must be taken before the members are cleared, or every conference would look open and
    // outsiders would be given its tag.
    const bool open = c.members.empty();
    c.members.clear();
    c.participants_count = 0;
    c.deleted = true;
    if (!open) c.tag.clear();
    c.SerializeTo(e->asOutsider);
    return e;
}

// Takes the old entry out of the size sum and the tag index before adding the new one, so a
// changed tag or length leaves nothing behind. Removing an id that is not held changes nothing and
// reports nothing.
void ConferenceListSnapshot::Put(int64_t id, EntryPtr after, Changes& changes) {
    const auto it = entries_.find(id);
    EntryPtr before = it == entries_.end() ? nullptr : it->second;
    if (before) {
        longest_ -= Longest(*before);
        const std::string& tag = before->stored->record.tag;
        // The tag may already belong to another conference. If 3 takes over the tag of 5 in one
        // reload, 3 is put first, and the later Put of 5 must not erase the new mapping.
        if (const auto t = byTag_.find(tag); t != byTag_.end() && t->second == id) byTag_.erase(t);
    }
    if (after) {
        longest_ += Longest(*after);
        byTag_[after->stored->record.tag] = id;
        entries_[id] = after;
    } else if (before) {
        entries_.erase(it);
    }
    if (!before && !after) return;
    Change c;
    c.id = id;
    if (before && after) {
        c.founderChanged = before->asFounder != after->asFounder;
        c.memberChanged = before->asMember != after->asMember;
        c.outsiderChanged = before->asOutsider != after->asOutsider;
        // Equal forms are not enough to drop the change: when the founder or the member ids
        // differ, some user now reads a different form and has to be told.
        const bool sameViewers = before->stored->record.founder_id ==
                                     after->stored->record.founder_id &&
                                 before->stored->memberIds == after->stored->memberIds;
        if (!c.founderChanged && !c.memberChanged && !c.outsiderChanged && sameViewers) return;
    }
    c.before = std::move(before);
    c.after = std::move(after);
    changes.push_back(std::move(c));
}

ConferenceListSnapshot::Changes ConferenceListSnapshot::ReloadAll(db::connection& conn,
                                                                  const Live& live) {
    bool ok = false;
    auto read = Read(conn, nullptr, ok);
    Changes changes;
    if (!ok) return changes;  // what could not be read stays as shown
    // Collected first, because Put erases from entries_ and would invalidate the iterator of this
    // loop.
    std::vector<int64_t> gone;
    for (const auto& [id, e] : entries_) {
        if (read.count(id) == 0) gone.push_back(id);
    }
    for (const int64_t id : gone) Put(id, nullptr, changes);
    std::vector<int64_t> ids;
    ids.reserve(read.size());
    for (const auto& [id, s] : read) ids.push_back(id);
    // The map read has no defined order; sorting makes the changes come out by ascending id within
    // this pass.
    std::sort(ids.begin(), ids.end());
    for (const int64_t id : ids) Put(id, Make(std::move(read[id]), live), changes);
    if (!loaded_) changes.clear();  // nothing was shown before
    loaded_ = true;
    return changes;
}

// The ids must be distinct, since each record is moved out of the map when its entry is made. An
// id without a live row is removed from the snapshot.
ConferenceListSnapshot::Changes ConferenceListSnapshot::Reload(db::connection& conn,
                                                               const std::vector<int64_t>& ids,
                                                               const Live& live,
                                                               bool keepParticipants) {
    bool ok = false;
    auto read = Read(conn, &ids, ok);
    Changes changes;
    if (!ok) return changes;
    for (const int64_t id : ids) {
        const auto it = read.find(id);
        if (it == read.end()) {
            Put(id, nullptr, changes);
            continue;
        }
        const auto held = entries_.find(id);
        // Points into the held entry, which stays alive until Put replaces it, after Make has
        // copied the number.
        const uint32_t* shown = keepParticipants && held != entries_.end()
                                    ? &held->second->participants
                                    : nullptr;
        Put(id, Make(std::move(it->second), live, shown), changes);
    }
    return changes;
}

ConferenceListSnapshot::Changes ConferenceListSnapshot::Recount(
    const std::vector<std::string>& tags, const Live& live) {
    Changes changes;
    for (const std::string& tag : tags) {
        const auto t = byTag_.find(tag);
        if (t == byTag_.end()) continue;  // not a stored conference (a temporary one)
        const int64_t id = t->second;
        // The at() cannot miss: Put drops a tag's mapping together with the entry it points to. No
        // database read is needed, as the stored part is reused.
        Put(id, Make(entries_.at(id)->stored, live), changes);
    }
    return changes;
}

ConferenceListSnapshot::Changes ConferenceListSnapshot::RecountIds(
    const std::vector<int64_t>& ids, const Live& live) {
    Changes changes;
    for (const int64_t id : ids) {
        const auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // not a stored conference (a temporary one)
        Put(id, Make(it->second->stored, live), changes);
    }
    return changes;
}

// Leaving before null makes RenderChanges see a move from View::none for each user, so the
// conference is sent to everyone in their own form, even with the three changed flags false.
ConferenceListSnapshot::Changes ConferenceListSnapshot::Announce(
    const std::vector<int64_t>& ids) const {
    Changes changes;
    for (const int64_t id : ids) {
        const auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        Change c;
        c.id = id;
        c.after = it->second;
        changes.push_back(std::move(c));
    }
    return changes;
}

// Rewrites only the entries whose shown start has expired or in which a member came online or went
// offline; the others keep their written forms. Put assigns to an existing key here, so the loop's
// iterator stays valid.
ConferenceListSnapshot::Changes ConferenceListSnapshot::RefreshPresence(const Live& live) {
    Changes changes;
    for (auto& [id, e] : entries_) {
        bool stale = live.now >= e->listedUntil;
        const std::vector<Proto::Member>& members = e->stored->record.members;
        for (size_t i = 0; !stale && i < members.size(); ++i) {
            stale = (live.online.count(members[i].id) != 0) != e->online[i];
        }
        if (!stale) continue;
        // The participants stay as shown: a change of theirs is reported by Recount.
        Put(id, Make(e->stored, live, &e->participants), changes);
    }
    return changes;
}

std::string ConferenceListSnapshot::Render(int64_t userId) const {
    std::string out;
    // longest_ already counts a comma for each entry, so the frame fits without reallocation
    // whichever forms the user gets.
    out.reserve(kFrameHead.size() + longest_ + kFrameTail.size());
    out += kFrameHead;
    bool first = true;
    for (const auto& [id, e] : entries_) {
        if (!first) out += ',';
        first = false;
        out += e->Form(ViewOf(*e, userId));
    }
    out += kFrameTail;
    return out;
}

// Compares what the user was before and is now for each change. Someone moving from outsider to
// member gets the member's form without the flags being looked at; with an unchanged view, only
// the flag of that view decides.
std::string ConferenceListSnapshot::RenderChanges(int64_t userId, const Changes& changes,
                                                  bool every) {
    std::string out;
    for (const Change& c : changes) {
        const View was = c.before ? ViewOf(*c.before, userId) : View::none;
        const View is = c.after ? ViewOf(*c.after, userId) : View::none;
        const std::string* form = nullptr;
        // Declared outside the branch because form points to it until the text is appended below.
        std::string deletion;
        if (is == View::none) {
            // Gone: whoever was shown it as a live conference is told it is deleted.
            if (!every && was != View::member && was != View::founder) continue;
            deletion = Proto::Conference(c.id, true).Serialize();
            form = &deletion;
        } else if (every || was != is) {
            form = &c.after->Form(is);
        } else {
            const bool changed = is == View::founder  ? c.founderChanged
                                 : is == View::member ? c.memberChanged
                                                      : c.outsiderChanged;
            if (!changed) continue;
            form = &c.after->Form(is);
        }
        // The head is written with the first conference that is sent, so a user with nothing to
        // learn gets an empty string rather than an empty list.
        out += out.empty() ? kFrameHead : std::string_view(",");
        out += *form;
    }
    if (!out.empty()) out += kFrameTail;
    return out;
}

}  // namespace Processor
