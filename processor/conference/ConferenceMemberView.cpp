/*
 * Builds the current record of one conference and sends it to its stored members and its founder.
 * The conference must be held in the registry; its row and schedule are then read from the
 * database, while the members and connected sessions come from the registry. MemberView turns a
 * member entry into its listed form, preferring a live session in the conference to mere presence.
 * The finished record is serialized twice, for the founder and for everybody else, and written to
 * the recipients' command sessions. A failed read or an absent row ends the work before anything
 * is sent.
 */
#include "processor/conference/ConferenceMemberView.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/result.h"
#include "processor/conference/ConferenceListSnapshot.h"
#include "processor/conference/ConferenceSchedule.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConferencesList.h"
#include "proto/Conference.h"

namespace Processor {

namespace {

// The member as the list shows him: in the conference with his own session's media, or with
// his presence.
Proto::Member MemberView(const ConferenceContainer::Client& entry,
                         const std::vector<ConferenceContainer::Client>& connected,
                         const ClientContainer& clients, const UserList& users) {
    // The first connected entry of this user whose session is still logged on decides the result,
    // so a user with two sessions here is shown with the media of one. Rank and grants come from
    // the member entry, not from the session's.
    for (const ConferenceContainer::Client& c : connected) {
        if (c.id != entry.id || !c.session) continue;
        const Client who = clients.GetClient(c.session);
        if (who.id == -1) continue;  // the session is no longer logged on
        // A session sees its own camera, microphone and screen as it has them switched on.
        return Proto::Member(entry.id, who.type, Proto::MemberState::InConference, who.login,
                             who.name, "", {}, "", "", who.max_input_bitrate, entry.order,
                             c.has_camera, c.has_microphone, c.has_demonstration, entry.grants,
                             false);
    }
    // No live session in the conference: the names come from the user list and the media fields
    // keep their defaults. A user logged on elsewhere counts as online here.
    const Client stored = users.GetClient(entry.id);
    Proto::Member m;
    m.id = entry.id;
    m.type = stored.type;
    m.login = stored.login;
    m.name = stored.name;
    m.order = entry.order;
    m.grants = entry.grants;
    m.state = clients.IsOnline(entry.id) ? Proto::MemberState::Online : Proto::MemberState::Offline;
    return m;
}

}  // namespace

void SendConferenceToItsMembers(int64_t id, const std::string& mainDbPath,
                                const ConferenceContainer& conferences,
                                const ClientContainer& clients, const UserList& users,
                                spdlog::logger& error) {
    const ConferenceKey conference = ConferenceKey::Id(id);
    if (conferences.GetConferenceId(conference) != id) return;  // not held (a deleted one)
    Proto::Conference c;
    bool found = false;
    std::vector<ScheduleEntry> schedule;
    {
        // The block limits the connection and query to the reads, so neither is held while the
        // record is put together and sent.
        db::connection conn(db::dbms::sqlite, mainDbPath, db::reuse::thread);
        db::query q(conn);
        q.prepare(std::string(kConferenceRecords) + " and c.id = ?");
        q.set(0, id);
        if (q.step()) {
            found = true;
            c = ReadConferenceRecord(q);
        }
        // The result of finish() separates a failed read, which is logged below, from an absent
        // row, which ends quietly. The schedule is read only when the row was found.
        db::result r = q.finish();
        if (r && found) {
            q.prepare(
                "select schedule_time, weak_days, time_limit from conference_scheduler where "
                "conference_id = ? order by schedule_time, id");
            q.set(0, id);
            while (q.step()) {
                schedule.push_back(
                    {q.get_int64(0), static_cast<uint32_t>(q.get_int32(1)), q.get_int64(2)});
            }
            r = q.finish();
        }
        if (!r) {
            error.error("ConferencesList :: Conference {0:d} could not be read: {1}", id,
                        r.message());
            return;
        }
    }
    if (!found) return;  // deleted meanwhile: its deletion follows
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A conference can have several schedule rows but the record has room for one, so the choice
    // is made here against the current time.
    const ListedSchedule listed = ChooseListedSchedule(schedule, now);
    c.schedule_time = static_cast<uint64_t>(listed.time);
    c.schedule_week_days = listed.weekDays;
    c.schedule_duration = static_cast<uint64_t>(listed.length);
    c.schedule_soon_time = static_cast<uint64_t>(listed.soon);

    const std::vector<ConferenceContainer::Client> connected = conferences.GetClients(conference);
    std::vector<ConferenceContainer::Client> members = conferences.GetMembers(conference);
    // Sorting comes before the duplicate check below: a user entered with orders 3 and 1 is listed
    // once, at 1. Entries of equal order keep the sequence in which the registry gave them.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    // Counts connected entries, not listed members: three stored members and five connected
    // entries give 5.
    c.participants_count = static_cast<uint32_t>(connected.size());
    std::unordered_set<int64_t> told;
    for (const ConferenceContainer::Client& entry : members) {
        // The temp test comes first, so a temporary entry does not claim the id and a stored entry
        // of the same user is still listed.
        if (entry.temp || !told.insert(entry.id).second) continue;  // stored members only
        Proto::Member m = MemberView(entry, connected, clients, users);
        // The founder is shown as presenter whatever his stored word says; only this copy changes,
        // not the registry or the database.
        if (m.id == c.founder_id) m.grants |= MemberGrant::presenter;
        c.members.push_back(std::move(m));
    }
    // The founder may be missing from the member list and still gets the record; if he is in it,
    // the set keeps him from being told twice.
    told.insert(c.founder_id);

    // The founder's list lets him connect the members; the others' does not.
    const std::string asMember = Proto::CONFERENCES_LIST::Command({c}).Serialize();
    // Set only after the members' frame has been serialized, because both frames are made from the
    // same record.
    c.connect_members = true;
    const std::string asFounder = Proto::CONFERENCES_LIST::Command({c}).Serialize();
    for (const int64_t user : told) {
        const std::string& frame = user == c.founder_id ? asFounder : asMember;
        // A recipient without command sessions is simply passed over.
        for (const auto& s : clients.GetCommandSessions(user)) s->write(std::string(frame));
    }
}

}  // namespace Processor
