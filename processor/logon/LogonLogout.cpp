// End of sessions: stale marking of dropped command connections, hard logout and the cleanup of
// expired stale sessions.
#include <spdlog/spdlog.h>

#include <chrono>

#include "common/SourceLog.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/media/Media.h"
#include "processor/logon/PendingLogons.h"
#include "processor/logon/SSPIManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/webrtc/WebRTCServer.h"

namespace Processor {

namespace {

constexpr int kStaleGraceSec = 20;

}  // namespace

void Logon::Logout(Session session, bool forced) {
    if (!session) return;
    // A session whose password is still being checked is not registered yet: its logon repeats
    // this logout once it has ended.
    pendingLogons_->NoteLogout(session.get(), forced);
    // A negotiation the session left half done ends with it, logged on or not.
    sspi_->Delete(session);
    hooks_.CanClose(session);
    const Client entry = clients_.GetClient(session);
    if (entry.id == -1) {
        const std::string ip = session->client_ip();
        if (!ip.empty()) {
            system_->debug(
                "Processor::Logout :: Ignore unknown/already-closed session (client_socket: "
                "{0}:{1})",
                ip, session->client_port());
        }
        return;
    }
    if (!forced && entry.connection_type == ConnectionType::ctCommand) {
        if (clients_.IsStale(session)) return;
        uint64_t generation = 0;
        if (clients_.MarkCommandSessionStale(session, generation)) {
            // A peer that drops its connections as fast as it makes them writes within its
            // address's budget.
            Common::LogFromSource(
                Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(entry.peer_ip),
                *system_, spdlog::level::warn,
                "Logout :: Command session stale, delayed cleanup scheduled (client_id: {0}, "
                "connection_id: {1}, grace_sec: {2}, client_socket: {3}:{4})",
                entry.id, entry.connection_id, kStaleGraceSec, entry.peer_ip, entry.peer_port);
            return;
        }
    }
    HardLogout(session, false);
}

void Logon::HardLogout(Session session, bool staleCleanup) {
    sspi_->Delete(session);
    hooks_.CanClose(session);
    // The one path that claims the entry ends it, from the copy it claimed: a session reached by
    // several logouts or sweeps at once leaves, releases its media and is announced once, and a
    // sweep that meets an entry a logon has just restored leaves it (and its media) alone.
    const Client entry = clients_.ClaimEnding(session, staleCleanup);
    if (entry.id == -1) {
        const std::string ip = session->client_ip();
        const std::string port = session->client_port();
        if (!ip.empty()) {
            system_->debug(
                "Processor::HardLogout :: Ignore unknown/already-closed session (client_socket: "
                "{0}:{1})",
                ip, port);
        }
        return;
    }
    if (staleCleanup) {
        system_->warn(
            "CleanupExpiredStaleCommandSessions :: stale command session expired, hard cleanup "
            "(client_id: {0}, connection_id: {1}, client_socket: {2}:{3})",
            entry.id, entry.connection_id, entry.peer_ip, entry.peer_port);
    }
    // Its browser peers end with it (a session restored on another connection ends none).
    webrtc_.EndSession(session);
    const bool media = entry.connection_type == ConnectionType::ctMedia;
    if (media || entry.connection_type == ConnectionType::ctBlob) {
        const Client last = clients_.DeleteClient(session);
        Common::LogFromSource(
            Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(entry.peer_ip),
            *system_, spdlog::level::info,
            "Logout :: Logouted (client_id: {0}, connection_id: {1}, connection_type: {2}, "
            "client_socket: {3}:{4})",
            entry.id, entry.connection_id, media ? "WSMedia" : "BlobChannel", entry.peer_ip,
            entry.peer_port);
        session->close();
        media_.ReleaseSessionMedia(session, last.id != -1 ? last : entry);
        return;
    }

    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    if (!tag.empty()) {
        const bool handedOver = staleCleanup &&
                                entry.connection_type == ConnectionType::ctCommand &&
                                entry.stale && HandOverSeat(entry, tag, session);
        if (!handedOver) hooks_.DisconnectFromConference(session);
    }
    // The entry as it is removed, not the claimed copy: a receiver a member's announcement gave
    // it during the leave or the hand-over is in its list only.
    const Client last = clients_.DeleteClient(session);
    // Its streams leave the relay and it stops receiving every stream it subscribed to.
    media_.ReleaseSessionMedia(session, last.id != -1 ? last : entry);
    if (!clients_.IsOnline(entry.id)) hooks_.SendChangeContactState(entry.id, false);
    session->close();
    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(entry.peer_ip), *system_,
        spdlog::level::info,
        "Logout :: Logouted (client_id: {0}, connection_id: {1}, client_socket: {2}:{3})", entry.id,
        entry.connection_id, entry.peer_ip, entry.peer_port);
}

// The stale session's seat goes to a live session of the same user: one in the same conference
// keeps its own seat (the stale one's leaves, its rows closed), one in none takes the stale seat
// with its rows. False when there is none, or the seat stayed with the stale session.
bool Logon::HandOverSeat(const Client& entry, const std::string& tag, const Session& session) {
    const Session other = FindActiveCommandSessionForStaleCleanup(entry, tag, session);
    if (!other) return false;
    if (conferences_.GetConnectedClientConferenceTag(other) == tag) {
        hooks_.FinishCallStats(conferences_.DeleteClient(ConferenceKey::Tag(tag), session).rows);
    } else if (!conferences_.ReplaceClientSession(session, other)) {
        return false;
    } else if (clients_.IsEnding(other) && conferences_.ReplaceClientSession(other, session)) {
        // The logout of the session it went to was claimed after it was chosen, and may have
        // looked for its conference before the seat came: the seat is back, and leaves with the
        // stale session. (When it cannot come back, that logout has taken it out already.)
        return false;
    }
    media_.NotifyDeviceDisconnects(ConferenceKey::Tag(tag), session);
    system_->warn(
        "HardLogout :: Preserved active conference session during stale cleanup (client_id: {0}, "
        "stale_connection_id: {1}, conference: {2})",
        entry.id, entry.connection_id, tag);
    return true;
}

Logon::Session Logon::FindActiveCommandSessionForStaleCleanup(const Client& stale,
                                                              std::string_view tag,
                                                              const Session& staleSession) {
    Session sameConference, sameInstance;
    int32_t bestConference = -1, bestInstance = -1;
    for (const auto& c : clients_.GetCommandSessions(stale.id)) {
        if (c == staleSession) continue;
        const Client entry = clients_.GetClient(c);
        if (entry.id == -1) continue;
        const std::string ctag = conferences_.GetConnectedClientConferenceTag(c);
        if (!tag.empty() && ctag == tag && entry.connection_id > bestConference) {
            sameConference = c;
            bestConference = entry.connection_id;
        }
        if (!stale.control_instance_id.empty() && ctag.empty() &&
            entry.control_instance_id == stale.control_instance_id &&
            entry.connection_id > bestInstance) {
            sameInstance = c;
            bestInstance = entry.connection_id;
        }
    }
    return sameConference ? sameConference : sameInstance;
}

void Logon::CleanupExpiredStaleCommandSessions() {
    // Every logon, conference-list refresh and the work timer sweep; each expired entry is
    // ended by the sweep that claims it (see HardLogout), the others pass it by.
    for (const auto& s :
         clients_.FindExpiredStaleCommandSessions(std::chrono::seconds(kStaleGraceSec))) {
        HardLogout(s, true);
    }
}

}  // namespace Processor
