// The member actions that write the main database: member grant changes (stored, applied to
// the registry, then the camera and microphone requests, the media settled and the full member
// lists) and the conference's runtime end time. The database is written and committed
// first; the registry and the notices change only after a write that held.
#include <spdlog/spdlog.h>

#include <chrono>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceJoinParts.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/MemberActionContext.h"
#include "processor/conference/MemberActionRules.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdMemberAction.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Action = Proto::MEMBER_ACTION::Action;

// Whole seconds since the epoch, the unit in which a runtime end is checked and stored.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives every listed member the same grant word in one transaction. The loop stops at the first
// update that fails and the commit is then skipped, so an error on the second of three ids is
// returned without committing the first. An id with no row in this conference matches nothing,
// which is not an error.
db::result StoreMemberGrants(const std::string& mainDb, int64_t conferenceId,
                             const std::vector<int64_t>& ids, uint32_t stored) {
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    if (!conn.is_ok()) return conn.status();
    db::transaction tr(conn);
    db::result r = tr.start();
    for (size_t i = 0; r && i < ids.size(); ++i) {
        r = db::exec(conn,
                     "update conference_clients set grants = ? where conference_id = ? and "
                     "client_id = ?",
                     static_cast<int32_t>(stored), conferenceId, ids[i]);
    }
    if (r) r = tr.commit();
    return r;
}

}  // namespace

// Stores the new word, moves the registry to it, then brings devices, media and lists in line with
// it. With no targets there is nothing to store, request or settle, but the full member lists
// still go out. A failed store answers the actor alone and leaves the registry as it was.
void Conferences::ChangeMemberGrants(const MemberActionContext& ctx) {
    const int64_t conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(ctx.tag));
    const ConferenceKey conference = ConferenceKey::Id(conferenceId);
    const uint32_t g = ctx.cmd.grants;
    // Two words are in play from here on: `stored` goes to the database, the registry and the log,
    // while the camera and microphone decisions below read `g`, the word as it was requested.
    const uint32_t stored = StoredMemberGrants(g);
    // What the targets and the others receive of each other before the change.
    const ConferenceMedia::Snapshot before =
        ctx.cmd.ids.empty() ? ConferenceMedia::Snapshot() : media_->Take(conference);
    if (!ctx.cmd.ids.empty()) {
        if (const db::result r = StoreMemberGrants(mainDbPath_, conferenceId, ctx.cmd.ids, stored);
            !r) {
            ctx.session->write(MemberActionRefusal());
            error_->error(
                "Processor::MemberAction member grants not stored (conference: {0}, actor_id: "
                "{1:d}): {2}",
                ctx.tag, ctx.actor.id, r.message());
            return;
        }
        // The registry has to change between the two snapshots: `before` was taken with the old
        // words and `after` is taken with the new ones, and the settle works from the pair.
        conferences_.SetClientGrants(conferenceId, ctx.cmd.ids, stored);
    }
    // The conference after the change: the settle and the member lists are decided on it.
    const ConferenceMedia::Snapshot after = media_->Take(conference);
    const std::vector<ConferenceContainer::Client>& present = after.Entries();

    const bool readonly = (g & MemberGrant::readonly) != 0;
    const bool speaker = (g & MemberGrant::speaker) != 0;
    // Read-only outranks speaker, and speaker outranks a single denial. For example, deny_camera
    // with speaker leaves the camera alone, deny_camera by itself turns it off, and adding
    // readonly turns it off whatever the speaker bit says. The microphone follows the same rule
    // with its own bit.
    const bool cameraOff = readonly || ((g & MemberGrant::deny_camera) != 0 && !speaker);
    const bool microphoneOff = readonly || ((g & MemberGrant::deny_microphone) != 0 && !speaker);
    for (const int64_t id : ctx.cmd.ids) {
        for (const Session& s : clients_.GetCommandSessions(id)) {
            // A target may have several command sessions, and some may be outside this conference;
            // those have no entry in the snapshot and are skipped. A session whose device is
            // already off gets no request for it.
            const ConferenceContainer::Client* e = after.Find(s.get());
            if (e == nullptr) continue;
            if (cameraOff && e->has_camera) {
                s->write(
                    MemberActionNotice(Action::TurnOffCamera, ctx.actor.id, ctx.actor.name, 0));
            }
            if (microphoneOff && e->has_microphone) {
                s->write(
                    MemberActionNotice(Action::TurnOffMicrophone, ctx.actor.id, ctx.actor.name, 0));
            }
        }
    }
    // What the targets hear follows their deaf bit, and what else became visible or hidden,
    // either way, follows the rest of the word.
    if (!ctx.cmd.ids.empty()) media_->Settle(before, after, ctx.cmd.ids);

    // Everybody gets the whole member list again, as it sees it now.
    SendMemberLists(after);
    system_->info(
        "Conference member grants changed (conference: {}, actor_id: {}, targets: {}, grants: {}, "
        "connected_clients: {})",
        ctx.tag, ctx.actor.id, ctx.cmd.ids.size(), stored, present.size());
}

// Sets or clears the time at which the running conference ends. The command carries that time in
// its `grants` field, in epoch seconds, and 0 clears the limit. The members are told only after
// the database write has succeeded; any refusal goes to the asking session alone.
void Conferences::SetConferenceTimeLimit(const MemberActionContext& ctx) {
    // The end applies to the conference as a whole, so a request that names members is refused
    // before anything is read or written.
    if (!ctx.cmd.ids.empty()) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(ctx.session.get()), *error_, spdlog::level::warn,
            "Processor::MemberAction conference time limit request contains targets (client_id: "
            "{}, conference: {})",
            ctx.actor.id, ctx.tag);
        return;
    }
    // Read once, so that the check, the search for the active window and the stored times all use
    // the same moment.
    const int64_t now = Now();
    const uint32_t endsAt = ctx.cmd.grants;
    if (!IsValidRuntimeEnd(endsAt, now)) {
        ctx.session->write(MemberActionRefusal());
        Common::LogFromSource(
            RefusalLog(), LogSource(ctx.session.get()), *error_, spdlog::level::warn,
            "Processor::MemberAction invalid conference time limit (client_id: {}, conference: "
            "{}, ends_at: {})",
            ctx.actor.id, ctx.tag, endsAt);
        return;
    }
    const int64_t conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(ctx.tag));
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    int64_t startedAt = 0;
    // The end the members will be told: the requested one, unless clearing the limit replaces it
    // below.
    uint32_t announced = endsAt;
    db::result r;
    if (endsAt == 0) {
        r = db::exec(conn, "delete from conference_runtime_limits where conference_id = ?",
                     conferenceId);
        // With the runtime limit gone, the schedule decides again, so the members are told the end
        // of the scheduled window active now rather than the 0 that was requested.
        if (r) {
            announced = static_cast<uint32_t>(
                FindActiveScheduledConferenceWindow(conn, conferenceId, now, *error_).end);
        }
    } else {
        const TimeWindow window =
            ResolveActiveConferenceTimeWindow(conn, conferenceId, now, *error_);
        // Moving the end keeps the start of a window that is already running. With a window begun
        // at 1000 and a request at 1600 for an end of 4600, the row holds 1000 and 4600; with no
        // active window it holds 1600 and 4600. The update on conflict overwrites started_at, so
        // the earlier start has to be carried over here.
        startedAt = window.end != 0 ? window.start : now;
        r = db::exec(conn,
                     "insert into conference_runtime_limits (conference_id, started_at, ends_at, "
                     "updated_by, updated_at) values (?, ?, ?, ?, ?) on conflict(conference_id) do "
                     "update set started_at = excluded.started_at, ends_at = excluded.ends_at, "
                     "updated_by = excluded.updated_by, updated_at = excluded.updated_at",
                     conferenceId, startedAt, static_cast<int64_t>(endsAt), ctx.actor.id, now);
    }
    // Both branches leave their outcome in `r`, so a failed delete and a failed insert end alike:
    // the actor is refused and no member hears of a new end.
    if (!r) {
        ctx.session->write(MemberActionRefusal());
        error_->error(
            "Processor::MemberAction conference time limit not stored (conference: {0}, "
            "actor_id: {1:d}): {2}",
            ctx.tag, ctx.actor.id, r.message());
        return;
    }
    const std::string notice =
        MemberActionNotice(Action::TimeLimit, ctx.actor.id, ctx.actor.name, announced);
    // The frame is built once and each session is handed its own copy.
    for (const ConferenceContainer::Client& e : ctx.present) e.session->write(std::string(notice));
    if (endsAt == 0) {
        system_->info(
            "Conference runtime time limit cleared (conference: {}, actor_id: {}, "
            "restored_ends_at: {})",
            ctx.tag, ctx.actor.id, announced);
    } else {
        system_->info(
            "Conference time limit updated (conference: {}, actor_id: {}, started_at: {}, "
            "ends_at: {})",
            ctx.tag, ctx.actor.id, startedAt, endsAt);
    }
}

}  // namespace Processor
