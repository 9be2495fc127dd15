// Stored conferences: saving, deleting, shutting down, schedule entries and member look-ups.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "common/LogText.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/IProcessor.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceIntegrationHooks.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/SpeakerRule.h"
#include "proto/CmdConferencesList.h"
#include "proto/CmdDisconnectFromConference.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PlusToBlank(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
}

// "H:M" or "H:M:S" (runs of ":" count as one) in seconds; 0 with fewer than two parts.
int64_t ParseTimeOfDay(std::string_view text) {
    std::vector<int64_t> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ':') ++i;
        if (i >= text.size()) break;
        const size_t end = std::min(text.find(':', i), text.size());
        parts.push_back(std::strtol(std::string(text.substr(i, end - i)).c_str(), nullptr, 10));
        i = end;
    }
    if (parts.size() < 2) return 0;
    return parts[0] * 3600 + parts[1] * 60 + (parts.size() == 3 ? parts[2] : 0);
}

// Why a save cannot store these texts. A description or avatar that the stored row already
// holds is not checked again: one stored before its bound is kept by a save that leaves it as it
// is (a partner room's cancel or rename writes the row again); only new texts are refused.
std::string SaveRefusal(const std::string& mainDb, long conferenceId, std::string_view name,
                        std::string_view tag, std::string_view description,
                        std::string_view avatar) {
    std::string why = FieldRules::ConferenceRefusal(name, tag, description, avatar);
    if (why.empty() || conferenceId == 0) return why;
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    db::query q(conn);
    q.prepare(
        "select coalesce(descr, ''), coalesce(avatar, '') from conferences where id = ? and "
        "deleted is null");
    db::bind(q, static_cast<int64_t>(conferenceId));
    if (!q.step()) return why;
    const bool sameDescr = q.get_string(0) == PlusToBlank(description);
    const bool sameAvatar = q.get_string(1) == avatar;
    return FieldRules::ConferenceRefusal(name, tag, sameDescr ? std::string_view{} : description,
                                         sameAvatar ? std::string_view{} : avatar);
}

}  // namespace

long Conferences::SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                                 std::string_view description, long founderId, int type, int grants,
                                 std::string_view avatar, std::string& refusal, bool boundFounder) {
    const long id = SaveConferenceRow(conferenceId, name, tag, description, founderId, type, grants,
                                      avatar, refusal, nullptr, boundFounder);
    if (id > 0) ConferenceListChanged(id);
    return id;
}

long Conferences::SaveConferenceWithSchedule(long conferenceId, std::string_view name,
                                             std::string_view tag, std::string_view description,
                                             long founderId, int type, int grants,
                                             std::string_view avatar,
                                             const std::vector<ConferenceScheduleEntry>& schedule,
                                             std::string& refusal) {
    // Every stored schedule row is read again at each conference list and every scheduler tick.
    if (schedule.size() > maxScheduleEntries_) {
        refusal = fmt::format("Conference schedule holds too many entries (at most {})",
                              maxScheduleEntries_);
        return 0;
    }
    // The schedule lands with the conference row or neither does: a create whose schedule
    // cannot be written leaves no conference behind.
    const auto writeSchedule = [&schedule](db::connection& conn, int64_t id) {
        db::result r =
            db::exec(conn, "delete from conference_scheduler where conference_id = ?", id);
        for (size_t i = 0; r && i < schedule.size(); ++i) {
            r = db::exec(conn,
                         "insert into conference_scheduler (conference_id, schedule_time, "
                         "weak_days, time_limit) values (?, ?, ?, ?)",
                         id, schedule[i].time, schedule[i].week_days, schedule[i].duration);
        }
        return r;
    };
    const long id = SaveConferenceRow(conferenceId, name, tag, description, founderId, type, grants,
                                      avatar, refusal, writeSchedule);
    if (id > 0) ConferenceListChanged(id);
    return id;
}

long Conferences::SaveConferenceRow(long conferenceId, std::string_view name, std::string_view tag,
                                    std::string_view description, long founderId, int type,
                                    int grants, std::string_view avatar, std::string& refusal,
                                    const ConferenceDetailsWriter& details, bool boundFounder) {
    refusal.clear();
    if (name.empty() || tag.empty() || founderId == 0) {
        refusal = "Name, tag and founder are required";
        return 0;
    }
    refusal = SaveRefusal(mainDbPath_, conferenceId, name, tag, description, avatar);
    if (!refusal.empty()) return 0;
    if (!IsValidConferenceTag(tag)) {
        refusal = "Conference tag is invalid";
        return 0;
    }
    const std::string storedName = PlusToBlank(name);
    const std::string storedDescr = PlusToBlank(description);
    const auto kind = static_cast<Proto::ConferenceType>(type);
    const auto word = static_cast<uint32_t>(grants);
    int64_t id = conferenceId;
    // A live conference's sights before a change of its type, settled once it is saved.
    ConferenceMedia::Snapshot before;
    bool retyped = false;
    {
        std::lock_guard lock(ConferenceTagMutex());
        int64_t takenFrom = 0;
        std::string formerTag;
        if (!ClaimTagForStored(tag, conferenceId, takenFrom, formerTag, refusal)) return 0;
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        db::transaction tr(conn);
        db::result r = tr.start();
        // Counted inside the write transaction that stores the row: parallel saves cannot both
        // pass the bound.
        if (r && boundFounder && !WithinStoredBound(conn, conferenceId, founderId, r, refusal)) {
            Common::LogFromSource(RefusalLog(), static_cast<uint64_t>(founderId), *system_,
                                  spdlog::level::info,
                                  "SaveConference :: Conference {0} not stored: user {1:d} {2}",
                                  Common::EscapeForLog(tag), founderId, refusal);
            return 0;
        }
        if (conferenceId != 0) {
            if (r) {
                r = db::exec(conn,
                             "update conferences set name = ?, tag = ?, descr = ?, founder_id = ?, "
                             "type = ?, grants = ?, avatar = ? where id = ? and deleted is null",
                             storedName, tag, storedDescr, static_cast<int64_t>(founderId), type,
                             grants, avatar, static_cast<int64_t>(conferenceId));
            }
            if (r) {
                const auto changed = db::scalar<int64_t>(conn, "select changes()");
                r = changed.status();
                if (r && (!changed.has_value() || *changed != 1)) {
                    refusal = "Conference not found";
                    return 0;
                }
            }
        } else {
            // The id is the database's, taken inside the write transaction: two creates never
            // compute the same one.
            if (r) {
                r = db::exec(conn,
                             "insert into conferences (founder_id, name, tag, descr, type, grants, "
                             "avatar, creation_time) values (?, ?, ?, ?, ?, ?, ?, ?)",
                             static_cast<int64_t>(founderId), storedName, tag, storedDescr, type,
                             grants, avatar, Now());
            }
            if (r) {
                const auto row = db::scalar<int64_t>(conn, "select last_insert_rowid()");
                r = row.status();
                id = row.has_value() ? *row : 0;
            }
            if (r && IsTemporaryConferenceId(id)) {
                // The sequence has reached the ids of temporary conferences: storing one there
                // would let a temporary conference stand for it. The row is rolled back.
                error_->critical(
                    "SaveConference :: Conference {0} was not stored: id {1:d} lies "
                    "in the temporary range",
                    tag, id);
                refusal = "Conference could not be stored";
                return 0;
            }
        }
        if (r && id > 0 && details) r = details(conn, id);
        if (r) r = tr.commit();
        if (!r || id <= 0) {
            error_->error("SaveConference :: Conference {0} was not stored: {1}", tag,
                          r ? "no id" : r.message());
            refusal = "Conference could not be stored";
            return 0;
        }
        // Before the conference is listed under the tag, so that no join of the creator of
        // the temporary conference it replaced lands in it.
        if (takenFrom != 0) RecordTakenTag(takenFrom, tag, id);
        if (conferenceId != 0) {
            before = media_->Take(ConferenceKey::Id(id));
            retyped = before.Id() != -1 && before.Type() != kind;
            conferences_.UpdateConference(id, tag, storedName, storedDescr, kind, founderId, word,
                                          false, &SpeakerRule::Speaks);
        } else {
            conferences_.AddConference(tag, id, storedName, storedDescr, kind, founderId, word,
                                       false);
        }
        // A renamed conference keeps its chat, attachments and recordings under its new tag.
        if (!formerTag.empty() && !hooks_.MoveConferenceState(formerTag, tag)) {
            error_->error(
                "SaveConference :: Chat of conference {0:d} stays under its former tag {1}", id,
                Common::EscapeForLog(formerTag));
        }
    }
    if (retyped) {
        // Who sees and hears whom follows the new type at once, as at a join: one snapshot of
        // the conference after the change settles it and gives every member list.
        SendMemberLists(media_->Settle(ConferenceKey::Id(id), before, {}));
    }
    return static_cast<long>(id);
}

bool Conferences::WithinStoredBound(db::connection& conn, int64_t conferenceId, int64_t founderId,
                                    db::result& r, std::string& refusal) {
    if (maxStoredPerUser_ == 0) return true;
    // A conference already the founder's is saved whatever the count: the bound is on making
    // or handing over, never on editing.
    const auto held = db::scalar<int64_t>(
        conn,
        "select count(*) from conferences where founder_id = ? and deleted is null and id <> ?",
        founderId, conferenceId);
    if (!held) {
        r = held.status();
        return true;
    }
    if (conferenceId != 0) {
        const auto current = db::scalar<int64_t>(
            conn, "select founder_id from conferences where id = ? and deleted is null",
            conferenceId);
        if (!current) {
            r = current.status();
            return true;
        }
        if (current.has_value() && *current == founderId) return true;
    }
    if (held.has_value() && static_cast<size_t>(*held) >= maxStoredPerUser_) {
        refusal = fmt::format("Founder holds the most conferences a user may (at most {})",
                              maxStoredPerUser_);
        return false;
    }
    return true;
}

bool Conferences::ClaimTagForStored(std::string_view tag, int64_t conferenceId,
                                    int64_t& takenFrom, std::string& formerTag,
                                    std::string& refusal) {
    takenFrom = 0;
    formerTag.clear();
    if (const int64_t holder = conferences_.GetConferenceId(ConferenceKey::Tag(tag));
        holder != -1 && holder != conferenceId) {
        // A temporary conference that nobody is in gives its tag up to a stored one: a user's
        // ad-hoc tag never keeps the administrator from a name.
        const int64_t creator = conferences_.GetConferenceFounder(ConferenceKey::Tag(tag));
        if (!conferences_.DeleteEmptyTemporaryConference(tag, holder)) {
            refusal = "Conference tag already exists";
            return false;
        }
        takenFrom = creator;
        system_->info("SaveConference :: Empty temp conference {0} removed for a stored conference",
                      Common::EscapeForLog(tag));
    }
    bool newTag = conferenceId == 0;
    if (!newTag) {
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        const auto stored = db::scalar<std::string>(
            conn, "select tag from conferences where id = ? and deleted is null", conferenceId);
        if (!stored) {
            error_->error("SaveConference :: Tag of conference {0:d} unknown: {1}", conferenceId,
                          stored.status().message());
            refusal = "Conference could not be stored";
            return false;
        }
        // No live row: the save itself refuses it.
        if (stored.has_value() && *stored != tag) {
            newTag = true;
            formerTag = *stored;
        }
    }
    // The tag is new to this conference: what earlier conferences left under it is not its.
    if (newTag && !SetEarlierStateAside(tag)) {
        refusal = "Conference could not be stored";
        return false;
    }
    return true;
}

namespace {

// A conference id from outside as text: a positive 64-bit number, else none (logged).
std::optional<int64_t> ConferenceIdOf(std::string_view text, std::string_view operation,
                                      spdlog::logger& error) {
    const std::optional<int64_t> id = ParseIdText(text);
    if (!id || *id < 1) {
        error.warn("{0} :: Conference id refused: \"{1}\"", operation, Common::EscapeForLog(text));
        return std::nullopt;
    }
    return id;
}

}  // namespace

bool Conferences::DeleteConf(std::string_view conferenceIdText) {
    const std::optional<int64_t> parsed = ConferenceIdOf(conferenceIdText, "DeleteConf", *error_);
    if (!parsed) return true;  // names no conference: nothing to delete
    const int64_t id = *parsed;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    const auto tag = db::scalar<std::string>(conn, "select tag from conferences where id = ?", id);
    if (!tag) {
        error_->error("DeleteConf :: Conference {0:d} could not be read: {1}", id,
                      tag.status().message());
        return false;
    }
    // The rows go first: a failed write leaves the conference stored and running.
    db::transaction tr(conn);
    db::result r = tr.start();
    for (const std::string_view sql :
         {"delete from conference_clients where conference_id = ?",
          "delete from conference_invite_opt_outs where conference_id = ?",
          "delete from conference_runtime_limits where conference_id = ?",
          "delete from conference_scheduler where conference_id = ?",
          "update conferences set deleted = 1 where id = ?"}) {
        if (!r) break;
        r = db::exec(conn, sql, id);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("DeleteConf :: Conference {0:d} was not deleted: {1}", id, r.message());
        return false;
    }
    // A partner room of the conference goes with it: its links lead nowhere any more.
    integration_.ConferenceDeleted(id);
    // By its id: a tag freed by an earlier deletion may name another conference now, and a
    // rename may have given this one another tag; only this one goes.
    const ConferenceKey conference = ConferenceKey::Id(id);
    if (conferences_.GetConferenceId(conference) == id) {
        // A running conference is shut down as at any shutdown, so that its participants'
        // call statistics and stays are closed, not dropped with the registry entry; so is
        // whoever joined between the shutdown and the removal.
        if (!conferences_.GetClients(conference).empty()) ShutdownConf(std::to_string(id));
        EndStays(conferences_.DeleteConference(conference, PutOutFrames()));
    }
    // Everybody is told of the deletion by the list worker, in turn with the lists it sends.
    Proto::CONFERENCES_LIST::Command list;
    list.conference_list.emplace_back(id, true);
    TellLists([this, frame = list.Serialize()] {
        for (const Session& s : clients_.GetCommandSessions()) s->write(std::string(frame));
    });
    ConferenceListChanged(id);
    return true;
}

void Conferences::ShutdownConf(std::string_view conferenceIdText) {
    const std::optional<int64_t> id = ConferenceIdOf(conferenceIdText, "ShutdownConf", *error_);
    if (!id) return;
    // Removed, collected and told in one step, by the conference's id (whatever tag a rename
    // gave it meanwhile), then exactly those are closed: a join that lands after the step meets
    // an open conference and stays in it, and whatever a member is answered after the step (a
    // join here or elsewhere) reaches him after his put-out.
    const ConferenceKey conference = ConferenceKey::Id(*id);
    const std::string tag = conferences_.GetConferenceTag(*id);  // for the line only
    const std::vector<ConferenceContainer::Client> removed =
        conferences_.DeleteClients(conference, PutOutFrames());
    EndStays(removed);
    system_->info("Processor::ShutdownConf :: Conference {0} shutdown, disconnected clients: {1:d}",
                  tag, removed.size());
    // The lists go out from the list worker; the caller's thread is not held for them.
    ParticipantsChanged(conference);
}

ConferenceContainer::Told Conferences::PutOutFrames() {
    return {Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize()};
}

void Conferences::EndStays(const std::vector<ConferenceContainer::Client>& removed) {
    for (const ConferenceContainer::Client& e : removed) {
        FinishCallStats(e.rows);
        media_->EndStay(e.session);
    }
}

std::string Conferences::EditScheduleConf(std::string_view conferenceId, std::string_view entryId,
                                          std::string_view start, std::string_view monday,
                                          std::string_view tuesday, std::string_view wednesday,
                                          std::string_view thursday, std::string_view friday,
                                          std::string_view saturday, std::string_view sunday,
                                          std::string_view length, std::string_view action) {
    const std::optional<int64_t> parsed = ConferenceIdOf(conferenceId, "EditScheduleConf", *error_);
    if (!parsed) return "err";
    const int64_t id = *parsed;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::result r;
    if (action == "add") {
        uint32_t mask = sunday.empty() ? 0 : 1;
        const std::string_view days[] = {monday, tuesday, wednesday, thursday, friday, saturday};
        for (size_t i = 0; i < 6; ++i) {
            if (!days[i].empty()) mask |= 1u << (i + 1);
        }
        db::transaction tr(conn);
        r = tr.start();
        const auto held =
            db::scalar<int64_t>(conn, "select count(*) from conference_scheduler where "
                                      "conference_id = ?", id);
        if (r) r = held.status();
        if (r && held.has_value() && static_cast<size_t>(*held) >= maxScheduleEntries_) {
            return "err";
        }
        if (r) {
            r = db::exec(conn,
                         "insert into conference_scheduler (conference_id, schedule_time, "
                         "weak_days, time_limit) values (?, ?, ?, ?)",
                         id, ParseTimeOfDay(start), mask, ParseTimeOfDay(length));
        }
        if (r) r = tr.commit();
    } else if (action == "delete") {
        const std::optional<int64_t> entry = ParseIdText(entryId);
        if (!entry) return "err";
        r = db::exec(conn, "delete from conference_scheduler where conference_id = ? and id = ?",
                     id, *entry);
    }
    if (!r) {
        error_->error("EditScheduleConf :: Schedule of conference {0:d} not changed: {1}", id,
                      r.message());
    } else {
        ConferenceListChanged(id);
    }
    return "ok";
}

uint32_t Conferences::GetUsersConferenceOrder(int64_t clientId, std::string_view tag) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const auto id = db::scalar<int64_t>(
        conn, "select id from conferences where tag = ? and deleted is null", tag);
    const int64_t conferenceId = id.has_value() ? *id : 0;
    const auto rank = db::scalar<int64_t>(
        conn, "select rank from conference_clients where conference_id = ? and client_id = ?",
        conferenceId, clientId);
    if (rank.has_value() && *rank != 0) return static_cast<uint32_t>(*rank);
    const auto own = db::scalar<int64_t>(conn, "select rank from clients where id = ?", clientId);
    return own.has_value() ? static_cast<uint32_t>(*own) : 0;
}

uint32_t Conferences::GetUsersConferenceGrants(int64_t clientId, std::string_view tag) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const auto id = db::scalar<int64_t>(
        conn, "select id from conferences where tag = ? and deleted is null", tag);
    if (!id.has_value()) return 0;
    const auto grants = db::scalar<int64_t>(
        conn, "select grants from conference_clients where conference_id = ? and client_id = ?",
        *id, clientId);
    return grants.has_value() ? static_cast<uint32_t>(*grants) : 0;
}

std::vector<ConferenceContainer::Conference> Conferences::GetConferencesList() const {
    constexpr int64_t kNoStart = 2000000000;
    const int64_t now = Now();
    const std::time_t nowT = static_cast<std::time_t>(now);
    std::tm today{};
    localtime_r(&nowT, &today);
    std::vector<ConferenceContainer::Conference> out;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    {
        db::query q(conn);
        q.prepare(
            "select cf.id, cf.name, cf.tag, cl.name from conferences cf left join clients cl on "
            "cf.founder_id = cl.id where cf.deleted is null");
        while (q.step()) {
            ConferenceContainer::Conference c;
            c.id = q.get_int64(0);
            c.name = q.get_string(1);
            c.tag = q.get_string(2);
            c.founder_name = q.get_string(3);
            c.founder_id = -1;
            c.next_start = kNoStart;
            out.push_back(std::move(c));
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("GetConferencesList :: Conferences could not be read: {0}", r.message());
        }
    }
    db::query q(conn);
    q.prepare(
        "select schedule_time, weak_days, time_limit from conference_scheduler where "
        "conference_id = ? order by schedule_time");
    for (ConferenceContainer::Conference& c : out) {
        db::bind(q, c.id);
        while (q.step()) {
            const uint32_t mask = static_cast<uint32_t>(q.get_int32(1));
            if ((mask & (1u << today.tm_wday)) == 0) continue;
            const std::time_t at = static_cast<std::time_t>(q.get_int64(0));
            std::tm timeOfDay{};
            gmtime_r(&at, &timeOfDay);
            std::tm start = today;
            start.tm_hour = timeOfDay.tm_hour;
            start.tm_min = timeOfDay.tm_min;
            start.tm_sec = timeOfDay.tm_sec;
            start.tm_isdst = 0;
            const int64_t when = static_cast<int64_t>(std::mktime(&start));
            if (when > now) {
                c.next_start = when;
                break;
            }
        }
        if (const db::result r = q.finish(); !r) {
            error_->error("GetConferencesList :: Schedule of {0:d} could not be read: {1}", c.id,
                          r.message());
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.next_start < b.next_start; });
    return out;
}

}  // namespace Processor
