// The administration console's conferences: the listing joined with the live registry, saving a
// conference with its schedule, its member list, and deleting, shutting down and kicking.
#include <spdlog/spdlog.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/admin/GrantCatalogue.h"
#include "processor/registry/ClientContainer.h"
#include "proto/JsonReader.h"
#include "proto/Member.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

using AdminHelpers::Reply;

using AdminHelpers::Dump;

// The body as an object, or null when it does not parse or is another value.
const Proto::JsonObject* ParseObject(std::string_view body, Json& doc) {
    // The callers declare doc themselves and keep it in scope for as long as they use the returned
    // pointer.
    if (!Common::ParseJson(body, doc)) return nullptr;
    return Proto::AsObject(doc);
}

// The by-value fallback doubles as the destination: Read writes over it when it has a value to
// give, and otherwise the default comes back unchanged. Callers name T themselves, so that ""
// gives a std::string and 0 gives the width they need.
template <typename T>
T ReadOr(const Proto::JsonObject& o, std::string_view key, T fallback) {
    Proto::Read(o, key, fallback);
    return fallback;
}

// Columns are read by position, so this must stay in step with the member select in ReadDetails:
// column 0 is the conference id, which the caller uses as the map key, and columns 1 to 12 are
// read here.
Json MemberJson(db::query& q, const std::unordered_set<int64_t>& online) {
    // The column is read as signed, and the cast keeps a set top bit as a bit: a stored
    // -2147483648 goes out as 2147483648, not as a negative number.
    const auto grants = static_cast<uint32_t>(q.get_int32(2));
    const int64_t id = q.get_int64(1);
    return Json{{"id", id},
                {"grants", grants},
                {"rank", q.get_int32(3)},
                {"name", q.get_string(4)},
                {"login", q.get_string(5)},
                {"avatar", q.get_string(6)},
                {"position", q.get_string(7)},
                {"email", q.get_string(8)},
                {"phone", q.get_string(9)},
                {"birth_date", q.get_string(10)},
                {"gender", q.get_string(11)},
                {"digital_footprint", q.get_string(12)},
                {"online", online.contains(id)},
                {"flags", GrantCatalogue::MakeMemberGrantJson(grants)}};
}

// Conference id -> value, filled from a query whose first column is the conference id.
struct Details {
    // Only one line of these two is filled in a run: the lists for a full listing, the counts
    // below for a summary.
    std::unordered_map<int64_t, Json> members, schedule;
    std::unordered_map<int64_t, int64_t> memberCount, scheduleCount;
};

// Reads each table once for all conferences, so that the listing needs no query per row. The query
// object is shared, so each read is finished before the next prepare.
void ReadDetails(db::connection& conn, bool summary, const std::unordered_set<int64_t>& online,
                 Details& d) {
    db::query q(conn);
    if (summary) {
        // A conference without members yields no group and so no map entry; the 0 it shows comes
        // from the fallback given to Lookup.
        q.prepare("select conference_id, count(*) from conference_clients group by conference_id");
        while (q.step()) d.memberCount[q.get_int64(0)] = q.get_int64(1);
        // A failed read doesn't stop the listing: the function goes on, and the maps hold whatever
        // rows came before the failure.
        AdminDirectory::LogFailedRead("GetAdminConferences", q.finish());
        q.prepare(
            "select conference_id, count(*) from conference_scheduler group by conference_id");
        while (q.step()) d.scheduleCount[q.get_int64(0)] = q.get_int64(1);
        AdminDirectory::LogFailedRead("GetAdminConferences", q.finish());
        return;
    }
    // The left join keeps a membership whose client row is gone, and cc.rank settles the order of
    // the members array.
    q.prepare(
        "select cc.conference_id, cc.client_id, cc.grants, cc.rank, u.name, u.login, u.avatar, "
        "u.position, u.email, u.phone, u.birth_date, u.gender, u.digital_footprint from "
        "conference_clients cc left join clients u on u.id = cc.client_id order by "
        "cc.conference_id, cc.rank");
    while (q.step()) {
        // operator[] inserts a null value at a conference's first row; it is turned into an array
        // here, and later rows append to it.
        Json& list = d.members[q.get_int64(0)];
        if (list.is_null()) list = Json::array();
        list.push_back(MemberJson(q, online));
    }
    AdminDirectory::LogFailedRead("GetAdminConferences", q.finish());
    q.prepare(
        "select conference_id, id, schedule_time, weak_days, time_limit from "
        "conference_scheduler order by conference_id, schedule_time");
    while (q.step()) {
        Json& list = d.schedule[q.get_int64(0)];
        if (list.is_null()) list = Json::array();
        // The keys differ from the column names: schedule_time becomes time, weak_days becomes
        // week_days and time_limit becomes duration. ReadSchedule reads these same three keys from
        // a save request, so rename them in both places.
        list.push_back(Json{{"id", q.get_int64(1)},
                            {"time", q.get_int64(2)},
                            {"week_days", q.get_int32(3)},
                            {"duration", q.get_int64(4)}});
    }
    AdminDirectory::LogFailedRead("GetAdminConferences", q.finish());
}

// Returns a copy. The fallback's type is taken from the map and not from the argument, so a plain
// 0 works for the int64_t counts and Json::array() for the lists.
template <typename Map>
auto Lookup(const Map& map, int64_t id, typename Map::mapped_type fallback) {
    const auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
}

// The array test matters because size() of a JSON number or string is 1, which would show up as
// one entry.
size_t CountOf(const Json& list) { return list.is_array() ? list.size() : 0; }

// The live conference element's member as text, or "" when absent or of another type.
std::string TextOf(const Json& element, const char* key) {
    // find gives end() on a value that isn't an object, so this also holds for an odd element.
    const auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or non-integer id gives 0. The listing filters only by positive ids, so such an
// element never matches a requested conference.
int64_t IdOf(const Json& element) {
    const auto it = element.find("id");
    return it != element.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Whether a conference is stored and not deleted.
bool ConferenceStored(db::connection& conn, int64_t id) {
    // A row marked deleted counts as absent, so saving the conference or its members answers 404
    // for it.
    const auto found = db::scalar<int64_t>(
        conn, "select id from conferences where id = ? and deleted is null", id);
    return found.has_value();
}

// What the live registry says: the running tags, and the connected clients of each tag.
struct Live {
    // Filled from the tag list, while the two members below come from the JSON document. These are
    // separate calls, so a tag can be in one and not in the other if a conference starts or ends
    // in between.
    std::set<std::string> running;
    Json list = Json::array();  // the running conferences, as the core lists them
    std::map<std::string, Json> clients;
};

// Anything but an array becomes an empty one, so live_clients is an array in every entry and can
// be counted directly.
Json ClientsOf(const Json& element) {
    const auto clients = element.find("clients");
    return clients != element.end() && clients->is_array() ? *clients : Json::array();
}

// One row of the conference query below, joined with the live state and the details.
Json StoredConference(db::query& q, const Live& live, const Details& d, bool summary) {
    // Column positions follow the select in GetAdminConferences: 0 to 7 are the conference's own,
    // 8 and 9 the founder's name and login, 10 the avatar.
    const int64_t id = q.get_int64(0);
    const std::string tag = q.get_string(1);
    const auto grants = static_cast<uint32_t>(q.get_int32(6));
    const auto liveIt = live.clients.find(tag);
    // Stored and live conferences are matched by tag, not by id. A stored conference that isn't
    // running gets an empty array.
    const Json clients = liveIt == live.clients.end() ? Json::array() : liveIt->second;
    const Json members = Lookup(d.members, id, Json::array());
    const Json schedule = Lookup(d.schedule, id, Json::array());
    // A summary leaves the three arrays empty but still gives their counts: with 12 stored
    // members, members is [] and members_count is 12, taken from the grouped count. In a full
    // listing the counts are the sizes of the arrays sent.
    return Json{{"id", id},
                {"tag", tag},
                {"name", q.get_string(2)},
                {"description", q.get_string(3)},
                {"founder_id", q.get_int64(4)},
                {"type", q.get_int32(5)},
                {"grants", grants},
                {"deleted", q.get_int32(7) != 0},
                {"founder_name", q.get_string(8)},
                {"founder_login", q.get_string(9)},
                {"avatar", q.get_string(10)},
                {"flags", GrantCatalogue::MakeConferenceGrantJson(grants)},
                {"active", live.running.contains(tag)},
                {"live_clients", summary ? Json::array() : clients},
                {"live_clients_count", CountOf(clients)},
                {"members", summary ? Json::array() : members},
                {"members_count", summary ? Lookup(d.memberCount, id, 0) : CountOf(members)},
                {"schedule", summary ? Json::array() : schedule},
                {"schedule_count", summary ? Lookup(d.scheduleCount, id, 0) : CountOf(schedule)}};
}

// A running conference without a stored row of its tag (an ad-hoc one).
Json TemporaryConference(const Json& element, bool summary) {
    // The registry may give no name; the tag then stands in, so that the console has something to
    // show.
    const std::string tag = TextOf(element, "tag");
    std::string name = TextOf(element, "name");
    if (name.empty()) name = tag;
    const Json clients = ClientsOf(element);
    // The same keys as StoredConference, with neutral values for what only a stored row has, so a
    // reader can treat both alike. The extra temporary key tells them apart.
    return Json{{"id", IdOf(element)},
                {"tag", tag},
                {"name", name},
                {"description", ""},
                {"founder_id", 0},
                {"founder_login", ""},
                {"founder_name", ""},
                {"type", 1},
                {"grants", 0},
                {"deleted", false},
                {"avatar", ""},
                {"flags", GrantCatalogue::MakeConferenceGrantJson(0)},
                {"active", true},
                {"temporary", true},
                {"live_clients", summary ? Json::array() : clients},
                {"live_clients_count", clients.size()},
                {"members", Json::array()},
                {"members_count", 0},
                {"schedule", Json::array()},
                {"schedule_count", 0}};
}

// The body's "schedule" when it is an array (it replaces the stored entries), else nothing.
std::optional<std::vector<ConferenceScheduleEntry>> ReadSchedule(const Proto::JsonObject& o) {
    const Json* list = Proto::Find(o, "schedule");
    // An empty array isn't the same as no array: "schedule": [] returns an empty list, which takes
    // the save with a schedule and leaves no entries, while a missing key returns nothing and
    // takes the save without one.
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::vector<ConferenceScheduleEntry> entries;
    for (const Json& e : *list) {
        const Proto::JsonObject& entry = Proto::ToObject(e);
        entries.push_back({ReadOr<int64_t>(entry, "time", 0),
                           ReadOr<int32_t>(entry, "week_days", 0),
                           ReadOr<int64_t>(entry, "duration", 0)});
    }
    return entries;
}

}  // namespace

// Gathers the live state and the details first, then walks the stored rows, and last adds running
// conferences whose tag no row has claimed. A conferenceId of 0 or less lists them all.
std::string API::GetAdminConferences(bool summary, int64_t conferenceId) {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    Live live;
    for (std::string& tag : processor_.GetActiveConferenceTags()) live.running.insert(tag);
    // A document that doesn't parse or isn't an array counts as no running conferences. Stored
    // rows can still show as active then, since that flag comes from the tags read above.
    if (!Common::ParseJson(processor_.GetActiveConferencesJson(), live.list) ||
        !live.list.is_array())
        live.list = Json::array();
    // If two elements carry the same tag, the clients of the later one are kept.
    for (const Json& e : live.list) {
        if (e.is_object()) live.clients[TextOf(e, "tag")] = ClientsOf(e);
    }
    const std::unordered_set<int64_t> online = clients_.GetOnlineIds();
    Details details;
    ReadDetails(conn, summary, online, details);

    Json list = Json::array();
    std::set<std::string> listed;
    db::query q(conn);
    // SQLite sorts null before other values, so ordering by c.deleted puts the conferences that
    // aren't deleted first. Deleted ones are listed too, with their flag set.
    q.prepare(
        "select c.id, c.tag, c.name, c.descr, c.founder_id, c.type, c.grants, c.deleted, u.name, "
        "u.login, c.avatar from conferences c left join clients u on u.id = c.founder_id order "
        "by c.deleted, c.name, c.tag");
    while (q.step()) {
        if (conferenceId > 0 && q.get_int64(0) != conferenceId) continue;
        list.push_back(StoredConference(q, live, details, summary));
        // Tags of deleted rows are noted as well, so a running conference that shares one isn't
        // listed a second time as temporary.
        listed.insert(q.get_string(1));
    }
    AdminDirectory::LogFailedRead("GetAdminConferences", q.finish());
    for (const Json& e : live.list) {
        if (!e.is_object() || (conferenceId > 0 && IdOf(e) != conferenceId)) continue;
        // insert reports true only for a new tag. With stored tags a and b and running tags b and
        // c, only c is added here; a second element tagged c would be dropped.
        if (listed.insert(TextOf(e, "tag")).second) list.push_back(TemporaryConference(e, summary));
    }
    return Dump(Json{{"conferences", std::move(list)}});
}

// Creates or updates: id 0 skips the check for a stored conference, and any other id must name
// one. The checks answer before anything is written.
std::string API::SaveAdminConference(std::string_view body, int* status) {
    Json doc;
    const Proto::JsonObject* o = ParseObject(body, doc);
    if (o == nullptr) return Reply(status, 400, "Bad request");
    const auto id = ReadOr<int64_t>(*o, "id", 0);
    const auto name = ReadOr<std::string>(*o, "name", "");
    const auto tag = ReadOr<std::string>(*o, "tag", "");
    const auto description = ReadOr<std::string>(*o, "description", "");
    const auto founder = ReadOr<int64_t>(*o, "founder_id", 0);
    const auto type = ReadOr<int32_t>(*o, "type", 1);
    const auto grants = ReadOr<int32_t>(*o, "grants", 0);
    const auto avatar = ReadOr<std::string>(*o, "avatar", "");

    // Every schedule entry is read before anything is written: a bad one changes nothing.
    const std::optional<std::vector<ConferenceScheduleEntry>> schedule = ReadSchedule(*o);
    // Missing and empty fields look alike here, because the defaults above are "" and 0.
    if (name.empty() || tag.empty() || founder == 0)
        return Reply(status, 400, "Name, tag and founder are required");

    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    if (id != 0 && !ConferenceStored(conn, id)) return Reply(status, 404, "Conference not found");
    if (!db::scalar<int64_t>(conn, "select id from clients where id = ? and deleted is null",
                             founder)
             .has_value())
        return Reply(status, 400, "Founder is not a user");

    // The conference and its new schedule are one write: both land or neither.
    std::string refusal;
    // The returned id tells success from failure: 0 means nothing was saved, and refusal may then
    // say why.
    const long saved =
        schedule
            ? processor_.SaveConferenceWithSchedule(static_cast<long>(id), name, tag, description,
                                                    static_cast<long>(founder), type, grants,
                                                    avatar, *schedule, refusal)
            : processor_.SaveConference(static_cast<long>(id), name, tag, description,
                                        static_cast<long>(founder), type, grants, avatar, refusal);
    // The status is chosen by comparing the refusal's exact text, so these strings must match the
    // processor's wording; any other text becomes a 400. The 404 can still occur after the check
    // above if the conference is deleted in between.
    if (saved == 0) {
        if (refusal == "Conference not found") return Reply(status, 404, refusal);
        if (refusal == "Conference could not be stored") return Reply(status, 500, refusal);
        return Reply(status, 400, refusal.empty() ? "Conference was not saved" : refusal);
    }
    *status = 200;  // the save has told the conference lists
    // Carries the id from the save, so a caller that sent id 0 learns the number of its new
    // conference.
    return Dump(Json{{"conference_id", saved}, {"message", "OK"}, {"result", 200}});
}

// Checks every member before handing over the whole list in one call, so one unknown user refuses
// the request and nothing is saved.
std::string API::SaveAdminConferenceMembers(std::string_view body, int* status) {
    Json doc;
    const Proto::JsonObject* o = ParseObject(body, doc);
    if (o == nullptr) return Reply(status, 400, "Bad request");
    const auto conferenceId = ReadOr<int64_t>(*o, "conference_id", 0);
    const Json* list = Proto::Find(*o, "members");
    // An empty members array passes this test and goes on as an empty list.
    if (conferenceId == 0 || list == nullptr || !list->is_array())
        return Reply(status, 400, "Conference and members are required");
    std::vector<Proto::Member> members;
    for (const Json& e : *list) {
        const Proto::JsonObject& m = Proto::ToObject(e);
        const auto id = ReadOr<int64_t>(m, "id", 0);
        const auto grants = ReadOr<uint32_t>(m, "grants", 0);
        // Entries without a usable id are skipped, not refused. Repeated ids are passed on as they
        // came.
        if (id == 0) continue;
        Proto::Member member(id);
        member.grants = grants;
        members.push_back(std::move(member));
    }

    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    if (!ConferenceStored(conn, conferenceId)) return Reply(status, 404, "Conference not found");
    db::query q(conn);
    // Prepared once and bound again for each member; finish ends one run before the next bind.
    q.prepare("select 1 from clients where id = ? and deleted is null");
    for (const Proto::Member& m : members) {
        db::bind(q, m.id);
        const bool found = q.step();
        const db::result r = q.finish();
        // Tested before found, since a failed read gives no row either: it must answer 500, not
        // claim that the member isn't a user.
        if (!r) return Reply(status, 500, "Members were not saved");
        if (!found) return Reply(status, 400, "Member is not a user");
    }
    q.close();
    std::string refusal;
    // A failure with a reason is the caller's to correct and gives 400; one without a reason gives
    // 500.
    if (!processor_.SetConferenceMembers(static_cast<long>(conferenceId), members, refusal))
        return Reply(status, refusal.empty() ? 500 : 400,
                     refusal.empty() ? "Members were not saved" : refusal);
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

std::string API::DeleteAdminConference(std::string_view body, int* status) {
    Json doc;
    const Proto::JsonObject* o = ParseObject(body, doc);
    if (o == nullptr) return Reply(status, 400, "Bad request");
    // Ids are positive: a negative one names no conference.
    const auto id = ReadOr<int64_t>(*o, "id", 0);
    // A missing id reads as 0 and ends here as well.
    if (id <= 0) return Reply(status, 404, "Conference not found");
    if (!processor_.DeleteConf(std::to_string(id)))
        return Reply(status, 500, "Conference was not deleted");
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

std::string API::ShutdownAdminConference(std::string_view body, int* status) {
    Json doc;
    const Proto::JsonObject* o = ParseObject(body, doc);
    if (o == nullptr) return Reply(status, 400, "Bad request");
    const auto id = ReadOr<int64_t>(*o, "id", 0);
    if (id <= 0) return Reply(status, 404, "Conference not found");
    // No result is taken from this call, so the 200 below says that the request was passed on, not
    // that the conference was running.
    processor_.ShutdownConf(std::to_string(id));
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

std::string API::KickAdminConferenceMember(std::string_view body, int* status) {
    Json doc;
    const Proto::JsonObject* o = ParseObject(body, doc);
    if (o == nullptr) return Reply(status, 400, "Bad request");
    const auto conferenceId = ReadOr<int64_t>(*o, "conference_id", 0);
    const auto userId = ReadOr<int64_t>(*o, "user_id", 0);
    if (conferenceId <= 0 || userId <= 0)
        return Reply(status, 400, "Conference and user are required");
    // Both ids go as decimal text. Whether the user is in the conference isn't checked here, and
    // the answer is 200 either way.
    processor_.EditConfMembers(std::to_string(conferenceId), std::to_string(userId), "kick");
    *status = 200;
    return Dump(Json{{"message", "OK"}, {"result", 200}});
}

}  // namespace Processor
