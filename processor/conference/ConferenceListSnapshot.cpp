#include "processor/conference/ConferenceListSnapshot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/conference/ConferenceSchedule.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/Conference.h"

namespace Processor {
namespace {

constexpr std::string_view kSchedules =
    "select s.conference_id, s.schedule_time, s.weak_days, s.time_limit from conference_scheduler "
    "s join conferences c on c.id = s.conference_id where c.deleted is null order by "
    "s.conference_id, s.schedule_time, s.id";
constexpr std::string_view kMembers =
    "select m.conference_id, m.client_id, m.grants, u.login, u.name from conference_clients m "
    "join clients u on m.client_id = u.id join conferences c on c.id = m.conference_id where "
    "c.deleted is null order by m.conference_id, m.rank, m.id";
constexpr std::string_view kFrameHead = R"({"conferences_list":[)";
constexpr std::string_view kFrameTail = "]}";

void LogFailure(spdlog::logger& error, std::string_view what, const db::result& r) {
    if (!r) error.error("ConferencesList :: {0} could not be read: {1}", what, r.message());
}

}  // namespace

const std::string_view kConferenceRecords =
    "select c.id, c.tag, c.name, c.descr, c.type, c.grants, u.name, u.id, c.avatar from "
    "conferences c join clients u on c.founder_id = u.id where c.deleted is null";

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

ConferenceListSnapshot ConferenceListSnapshot::Load(const std::string& mainDbPath,
                                                    const ConferenceContainer& conferences,
                                                    const ClientContainer& clients, int64_t now,
                                                    spdlog::logger& error) {
    db::connection conn(db::dbms::sqlite, mainDbPath, db::reuse::thread);
    std::vector<Proto::Conference> records;
    std::unordered_map<int64_t, size_t> index;  // conference id -> position in records
    {
        db::query q(conn);
        q.prepare(kConferenceRecords);
        while (q.step()) {
            Proto::Conference c = ReadConferenceRecord(q);
            index.emplace(c.id, records.size());
            records.push_back(std::move(c));
        }
        LogFailure(error, "Conferences", q.finish());
    }
    {
        std::unordered_map<int64_t, std::vector<ScheduleEntry>> schedules;
        db::query q(conn);
        q.prepare(kSchedules);
        while (q.step()) {
            schedules[q.get_int64(0)].push_back(
                {q.get_int64(1), static_cast<uint32_t>(q.get_int32(2)), q.get_int64(3)});
        }
        LogFailure(error, "Schedules", q.finish());
        for (auto& [id, entries] : schedules) {
            const auto it = index.find(id);
            if (it == index.end()) continue;
            const ListedSchedule s = ChooseListedSchedule(entries, now);
            Proto::Conference& c = records[it->second];
            c.schedule_time = static_cast<uint64_t>(s.time);
            c.schedule_week_days = s.weekDays;
            c.schedule_duration = static_cast<uint64_t>(s.length);
            c.schedule_soon_time = static_cast<uint64_t>(s.soon);
        }
    }
    {
        std::unordered_map<int64_t, bool> online;
        db::query q(conn);
        q.prepare(kMembers);
        while (q.step()) {
            const auto it = index.find(q.get_int64(0));
            if (it == index.end()) continue;
            Proto::Conference& c = records[it->second];
            Proto::Member m;
            m.id = q.get_int64(1);
            m.grants = static_cast<uint32_t>(q.get_int32(2));
            if (m.id == c.founder_id) m.grants |= MemberGrant::presenter;
            m.login = q.get_string(3);
            m.name = q.get_string(4);
            auto [seen, added] = online.emplace(m.id, false);
            if (added) seen->second = clients.IsOnline(m.id);
            m.state = seen->second ? Proto::MemberState::Online : Proto::MemberState::Offline;
            c.members.push_back(std::move(m));
        }
        LogFailure(error, "Conference members", q.finish());
    }

    ConferenceListSnapshot out;
    out.entries_.reserve(records.size());
    for (Proto::Conference& c : records) {
        c.participants_count = static_cast<uint32_t>(conferences.GetClientsCount(c.tag));
        Entry e;
        e.founderId = c.founder_id;
        for (const Proto::Member& m : c.members) e.members.insert(m.id);
        c.connect_members = true;
        c.SerializeTo(e.asFounder);
        c.connect_members = false;
        c.SerializeTo(e.asMember);
        const bool open = c.members.empty();
        c.members.clear();
        c.deleted = true;
        if (!open) c.tag.clear();
        c.SerializeTo(e.asOutsider);
        out.longest_ += std::max({e.asFounder.size(), e.asMember.size(), e.asOutsider.size()}) + 1;
        out.entries_.push_back(std::move(e));
    }
    return out;
}

std::string ConferenceListSnapshot::Render(int64_t userId) const {
    std::string out;
    out.reserve(kFrameHead.size() + longest_ + kFrameTail.size());
    out += kFrameHead;
    bool first = true;
    for (const Entry& e : entries_) {
        if (!first) out += ',';
        first = false;
        if (e.founderId == userId) {
            out += e.asFounder;
        } else if (e.members.count(userId) != 0) {
            out += e.asMember;
        } else {
            out += e.asOutsider;
        }
    }
    out += kFrameTail;
    return out;
}

}  // namespace Processor
