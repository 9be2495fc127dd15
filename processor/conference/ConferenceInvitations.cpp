// Invitations from a conference's managers into the running conference (with a web push for a
// user without a connected client), and a member's refusal of further invitations.
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceHooks.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdScheduleConnect.h"
#include "proto/CmdSendConnectToConference.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Invitation = Proto::SEND_CONNECT_TO_CONFERENCE::Command;

// Whole seconds since the epoch, the unit stored in created_at.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the invitation found and did in the stored member list.
struct StoredMembership {
    // Starts false and is set only on the last line of EnsureStoredMember, so each early return
    // there counts as a failure.
    bool ok = false;
    // Does not stop the user from being stored as a member; it only makes the caller keep the
    // invitation back.
    bool optedOut = false;
    // True only when this call's own insert made the row, and only after the commit.
    bool added = false;
    // To be read only when `added` is true: otherwise it is 0, or a rank that was worked out but
    // not stored.
    uint32_t rank = 0;
};

// Makes the user a stored member with the last rank unless it is one, committed before the
// caller touches the registry; `fits` is the member bound, asked inside the transaction. A
// failure or a refusal is logged and answered with ok false.
StoredMembership EnsureStoredMember(const std::string& mainDb, int64_t conferenceId, int64_t userId,
                                    const std::function<bool(db::connection&, db::result&)>& fits,
                                    spdlog::logger& error) {
    StoredMembership out;
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    const auto optedOut = db::scalar<int>(
        conn, "select 1 from conference_invite_opt_outs where conference_id = ? and client_id = ?",
        conferenceId, userId);
    const auto member = db::scalar<int>(
        conn, "select 1 from conference_clients where conference_id = ? and client_id = ?",
        conferenceId, userId);
    // Two different questions are asked of these results: the `!` tests whether the read itself
    // failed, has_value() whether a row was found. A failed read must not pass for "not opted out"
    // or "not a member".
    if (!optedOut || !member) {
        error.error(
            "SendConnectToConference :: Membership of {0:d} in {1:d} could not be read: {2}",
            userId, conferenceId, (!optedOut ? optedOut.status() : member.status()).message());
        return out;
    }
    out.optedOut = optedOut.has_value();
    // An existing member skips the transaction, so the grants and rank already stored are not
    // touched.
    if (!member.has_value()) {
        db::transaction tr(conn);
        db::result r = tr.start();
        // Stands when the conference has no member rows yet.
        int64_t rank = 1;
        if (r) {
            // max() over no rows gives one row holding NULL, hence the optional inside the scalar:
            // the outer level says that a row came, the inner one that it holds a number. Ranks 1,
            // 2 and 5 give 6.
            const auto top = db::scalar<std::optional<int64_t>>(
                conn, "select max(rank) from conference_clients where conference_id = ?",
                conferenceId);
            r = top.status();
            if (top.has_value() && *top) rank = **top + 1;
        }
        // Leaves with ok still false and the transaction uncommitted. The reason is in the
        // caller's refusal text, which the caller logs.
        if (r && !fits(conn, r)) return out;
        // Another manager's invitation may have stored the user since the read above: the
        // unique member index keeps one row, and only the write that made it counts as adding.
        if (r) {
            r = db::exec(conn,
                         "insert into conference_clients (conference_id, client_id, rank, grants) "
                         "values (?, ?, ?, ?) on conflict (conference_id, client_id) do nothing",
                         conferenceId, userId, rank, static_cast<int32_t>(MemberGrant::ordinary));
        }
        bool inserted = false;
        if (r) {
            // changes() tells of the latest insert, update or delete on this connection, so it
            // must be asked before any other write: 1 when the row was made, 0 when the conflict
            // clause skipped it.
            const auto changed = db::scalar<int64_t>(conn, "select changes()");
            r = changed.status();
            inserted = changed.has_value() && *changed == 1;
        }
        if (r) r = tr.commit();
        if (!r) {
            error.error("SendConnectToConference :: Member {0:d} not added to {1:d}: {2}", userId,
                        conferenceId, r.message());
            return out;
        }
        // Set after the commit only, so the caller never puts into the registry a member that the
        // database did not keep.
        out.added = inserted;
        out.rank = static_cast<uint32_t>(rank);
    }
    out.ok = true;
    return out;
}

}  // namespace

// Works in three stages: checks that the requester may invite this user, makes the user a member
// (in the registry for a temporary conference, in the database first for a stored one), then sends
// the invitation to the target's sessions or as a push. Refusals are logged but not answered to
// the requester.
void Conferences::SendConnectToConference(const Session& session, const Invitation& cmd) {
    const int64_t requester = clients_.GetId(session);
    if (requester == 0) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::SendConnectToConference :: Request from unauthorized session [SECURITY "
            "ALERT!]");
        return;
    }
    const std::string& tag = cmd.tag;
    const int64_t target = cmd.connecter_id;
    const int64_t conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(tag));
    // The manager has to be in the conference with this very session; being connected from another
    // one is not enough to pass the comparison with `tag` below.
    const std::string current = conferences_.GetConnectedClientConferenceTag(session);
    const uint32_t word = conferences_.GetMemberValues(ConferenceKey::Tag(tag), session).first;
    const bool mayInvite = IsConferenceManager(
        requester, conferences_.GetConferenceFounder(ConferenceKey::Tag(tag)), word);
    // The id test also covers an unknown tag, for which the lookup gives -1.
    if (conferenceId < 1 || target < 1 || !mayInvite || current != tag) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "SendConnectToConference rejected (requester_id: {0:d}, target_id: {1:d}, conference: "
            "{2}, connected_conference: {3})",
            requester, target, tag, current);
        return;
    }
    // Whom the requester may not reach (the directory's rule for calls and private chats) he
    // may not make a member either. The refusal is answered as every refused invitation is,
    // with nothing, as for a user who is not there: it tells nothing of him.
    if (!hooks_.MayStartContact(clients_.GetClient(session), target)) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "SendConnectToConference refused, requester {0:d} may not reach user {1:d} "
            "(conference: {2})",
            requester, target, tag);
        return;
    }
    // A temporary conference takes neither the member bound nor the opt-out table into account
    // here. The new entry is placed last: with three members present it gets 4.
    if (conferences_.GetConferenceTemp(ConferenceKey::Tag(tag))) {
        conferences_.AddMember(
            ConferenceKey::Tag(tag), target, MemberGrant::ordinary,
            static_cast<uint32_t>(conferences_.GetMembers(ConferenceKey::Tag(tag)).size() + 1),
            true);
        system_->info(
            "Temporary conference invite granted (requester_id: {0:d}, target_id: {1:d}, "
            "conference: {2})",
            requester, target, tag);
    } else {
        // Filled through `fits` when the member bound is exceeded. It tells that case from a
        // database failure, since both come back with ok false.
        std::string refusal;
        // Runs inside EnsureStoredMember's transaction and on its connection, so the members are
        // counted in the same transaction that adds the new one.
        const auto fits = [&](db::connection& c, db::result& r) {
            return WithinMemberBound(&c, conferenceId, 1, r, refusal);
        };
        const StoredMembership m =
            EnsureStoredMember(mainDbPath_, conferenceId, target, fits, *error_);
        if (!refusal.empty()) {
            Common::LogFromSource(
                RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                "SendConnectToConference rejected (requester_id: {0:d}, target_id: {1:d}, "
                "conference: {2}): {3}",
                requester, target, tag, refusal);
        }
        // Covers the refusal logged just above as well as a failed read or write: nobody is
        // invited who could not be stored.
        if (!m.ok) return;
        // For somebody who was a member already, the registry entry and its grants stay as they
        // are and no list change is announced.
        if (m.added) {
            // In place of any entry the target had (a temporary one), in one step.
            conferences_.SetMember(conferenceId, target, MemberGrant::ordinary, m.rank);
            ConferenceListChanged(conferenceId);
        }
        // Checked after the membership is settled: a user who opted out still becomes a member,
        // but is sent neither a command nor a push.
        if (m.optedOut) {
            system_->info(
                "Conference invitation suppressed after recipient opt-out (requester_id: {0:d}, "
                "target_id: {1:d}, conference: {2})",
                requester, target, tag);
            return;
        }
    }

    // The target's id is replaced by -1 and the connection by the value for all, while the tag and
    // flags pass through. It is serialized once and copied for each write.
    const std::string forwarded =
        Invitation(tag, -1, Proto::SEND_CONNECT_TO_CONFERENCE::kAllConnections, cmd.flags)
            .Serialize();
    if (cmd.connecter_connection_id == Proto::SEND_CONNECT_TO_CONFERENCE::kAllConnections) {
        const auto sessions = clients_.GetCommandSessions(target);
        for (const Session& s : sessions) s->write(std::string(forwarded));
        // A push is the fallback for a target with no command session at all; with even one
        // connected, only the sessions are written to.
        if (sessions.empty() && push_.HasSubscriptions(mainDbPath_, target)) {
            QueueInvitationPush(target, tag);
            system_->info(
                "Conference invitation push queued (requester_id: {0:d}, target_id: {1:d}, "
                "conference: {2})",
                requester, target, tag);
        }
    } else if (const Session s =
                   clients_.GetSession(target, static_cast<int32_t>(cmd.connecter_connection_id))) {
        // When the named connection is gone, nothing is sent: this branch has no push, and the
        // line logged below is written all the same.
        s->write(std::string(forwarded));
    }
    system_->info("SendConnectToConference user {0:d} to conference {1}", target, tag);
}

// Composes the notification text and the data that goes with it. The tag forms the path to open,
// so tag "abc" gives "/conferences/abc".
void Conferences::QueueInvitationPush(int64_t userId, const std::string& tag) {
    const std::string name = conferences_.GetConferenceName(ConferenceKey::Tag(tag));
    const std::string body =
        name.empty() ? "Вас приглашают в конференцию" : "Вас приглашают в «" + name + "»";
    push_.SendToClientAsync(mainDbPath_, userId, "Приглашение в конференцию", body,
                            "/conferences/" + tag, "conference",
                            nlohmann::json{{"conference_tag", tag},
                                           {"conference_name", name},
                                           {"invite_kind", "participant_add"}});
}

// Records that the user wants no more invitations to this conference, in the table that
// EnsureStoredMember reads. The membership itself is not changed, and the outcome goes to the log,
// not to the client.
void Conferences::DeclineConferenceInvite(const Session& session,
                                          const Proto::SCHEDULE_CONNECT::Command& cmd) {
    const int64_t userId = clients_.GetId(session);
    if (userId == 0 || cmd.tag.empty()) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "DeclineConferenceInvite rejected from unauthorized or malformed request");
        return;
    }
    const int64_t conferenceId = conferences_.GetConferenceId(ConferenceKey::Tag(cmd.tag));
    // Only a member can opt out, which keeps users from filling the table with rows for
    // conferences they have nothing to do with.
    if (conferenceId < 1 || !conferences_.IsConferenceMember(ConferenceKey::Tag(cmd.tag), userId)) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "DeclineConferenceInvite rejected (client_id: {0:d}, conference: {1})", userId,
            cmd.tag);
        return;
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r) {
        // A repeated refusal renews the time in the existing row instead of failing on the
        // duplicate, so there is one row per conference and user.
        r = db::exec(
            conn,
            "insert into conference_invite_opt_outs (conference_id, client_id, created_at) "
            "values (?, ?, ?) on conflict(conference_id, client_id) do update set "
            "created_at = excluded.created_at",
            conferenceId, userId, Now());
    }
    if (r) r = tr.commit();
    // Without the stored row the next invitation would go out as before, so success is logged only
    // past this point.
    if (!r) {
        error_->error("DeclineConferenceInvite :: Opt-out of {0:d} from {1} not stored: {2}",
                      userId, cmd.tag, r.message());
        return;
    }
    system_->info(
        "Conference invitations disabled by recipient (client_id: {0:d}, conference: {1})", userId,
        cmd.tag);
}

}  // namespace Processor
