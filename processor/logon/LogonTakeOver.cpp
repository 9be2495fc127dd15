// How a command-channel logon enters the client registry: the take-over of a stale entry of the
// user (or the adoption of a live one of the same installation), else a fresh entry, and the
// end of the user's stale entries left over beside it.
#include <spdlog/spdlog.h>

#include "common/SourceLog.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/media/Media.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/webrtc/WebRTCServer.h"

namespace Processor {

namespace {

// Looks for a stale entry to restore this many times before registering afresh.
constexpr int kTakeOverAttempts = 3;

std::string_view NormalizeClientIp(std::string_view ip) {
    constexpr std::string_view kMapped = "::ffff:";
    if (ip.size() >= kMapped.size() && ip.substr(0, kMapped.size()) == kMapped) {
        return ip.substr(kMapped.size());
    }
    return ip;
}

}  // namespace

struct Logon::TakeOver {
    Session session;
    std::string tag;
    int32_t connectionId = 0;
    bool adopted = false;  // a live session of the same installation, not yet marked stale
    // The peer the registry kept for the entry (its socket may be closed and report none).
    std::string peerIp;
    std::string peerPort;
};

// The entry a logon of the user takes over: a stale one of the installation (or of the user,
// without an instance id), one in a conference first, then the highest connection number; else
// a live session of the same installation, to be adopted. None when the user has neither.
Logon::TakeOver Logon::ChooseTakeOver(const Session& session, int64_t userId,
                                      std::string_view controlInstanceId) const {
    TakeOver take;
    const auto candidates = controlInstanceId.empty()
                                ? clients_.FindStaleCommandSessions(userId)
                                : clients_.FindStaleCommandSessions(userId, controlInstanceId);
    for (const auto& c : candidates) {
        if (c == session) continue;
        const std::string tag = conferences_.GetConnectedClientConferenceTag(c);
        const Client entry = clients_.GetClient(c);
        if (entry.id == -1) continue;  // restored or ended meanwhile
        const bool better =
            !take.session || (take.tag.empty() && !tag.empty()) ||
            (take.tag.empty() == tag.empty() && entry.connection_id > take.connectionId);
        if (better) {
            take = TakeOver{c, tag, entry.connection_id, false, entry.peer_ip, entry.peer_port};
        }
    }
    if (!take.session && !controlInstanceId.empty()) {
        const Session active = clients_.FindActiveCommandSession(userId, controlInstanceId);
        if (active && active != session) {
            const Client entry = clients_.GetClient(active);
            if (entry.id != -1) {
                take = TakeOver{active,
                                conferences_.GetConnectedClientConferenceTag(active),
                                entry.connection_id,
                                true,
                                entry.peer_ip,
                                entry.peer_port};
            }
        }
    }
    return take;
}

bool Logon::RegisterSession(const Session& session, const Client& user,
                            std::string_view controlInstanceId, const std::string& secureKey,
                            const std::string& token, int64_t tokenTime,
                            Registration& registration) {
    TakeOver take;
    Client entry;
    // Two connections of one user that reconnect together may choose the same stale entry, or a
    // sweep may claim it first: the logon that loses the restore looks again, and registers
    // afresh when nothing is left to take over.
    for (int attempt = 0; attempt < kTakeOverAttempts && entry.id == -1; ++attempt) {
        take = ChooseTakeOver(session, user.id, controlInstanceId);
        if (!take.session) break;
        // Only now, with nothing left that can fail before registration, is a live session of
        // the same installation marked stale to be taken over.
        if (take.adopted) {
            uint64_t generation = 0;
            if (!clients_.MarkCommandSessionStale(take.session, generation)) continue;
            system_->warn(
                "LogonClient :: Adopting active command session for same control instance "
                "(sid_login: {0}, id: {1:d}, connection_id: {2:d}, control_instance_id: {3}, "
                "conference: {4}, client_socket: {5}:{6})",
                user.login, user.id, take.connectionId, controlInstanceId, take.tag, take.peerIp,
                take.peerPort);
        }
        entry = clients_.RestoreStaleCommandSession(
            take.session, session, user.type, user.login, user.name, user.groups, user.number,
            user.grants, user.time_limit, secureKey, token, controlInstanceId, tokenTime);
    }
    registration = Registration{};
    if (entry.id != -1) {
        RestoreFrom(take, session, user, entry, registration);
    } else {
        entry = clients_.AddClient(session, user.type, user.login, user.name, user.id, user.groups,
                                   user.number, user.grants, user.time_limit, secureKey, token,
                                   controlInstanceId, tokenTime);
        if (entry.id == -1 && clients_.AtEntryBound(user.id)) {
            Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()),
                                  *error_, spdlog::level::warn,
                                  "LogonClient :: Too many sessions of the user (sid_login: {0}, "
                                  "id: {1:d}, at most {2}, client_socket: {3}:{4})",
                                  user.login, user.id, clients_.MaxEntriesPerUser(),
                                  session->client_ip(), session->client_port());
        }
        if (entry.id == -1) return false;
    }
    registration.connectionId = entry.connection_id;
    registration.accessToken = entry.access_token;
    return true;
}

void Logon::RestoreFrom(const TakeOver& take, const Session& session, const Client& user,
                        const Client& entry, Registration& registration) {
    const std::string ip = session->client_ip();
    // Browser peers of the stale connection go on, reporting to this one.
    webrtc_.ReplaceSession(take.session, session);
    media_.ReplaceSessionMedia(take.session, session);
    // The stale socket is closed and reports no address: the registry kept its peer.
    const std::string& oldIp = take.peerIp;
    const bool ipChanged = NormalizeClientIp(ip) != NormalizeClientIp(oldIp);
    const bool restored = conferences_.ReplaceClientSession(take.session, session);
    // The take-overs of one address's logons are written within its budget.
    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
        spdlog::level::warn,
        "LogonClient :: Restored stale command session (sid_login: {0}, id: {1:d}, "
        "connection_id: {2:d}, restored: {3}, conference: {4}, client_socket: {5}:{6})",
        user.login, user.id, entry.connection_id, restored, take.tag, ip, session->client_port());
    registration.staleTag = take.tag;
    registration.restored = restored;
    registration.resetMedia = restored && ipChanged;
    if (registration.resetMedia) {
        Common::LogFromSource(
            Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
            spdlog::level::warn,
            "LogonClient :: Client IP changed during stale restore, media transport reset "
            "requested (id: {0:d}, old_ip: {1}, new_ip: {2}, conference: {3})",
            user.id, oldIp, ip, take.tag);
    }
    if (take.adopted) {
        hooks_.CanClose(take.session);
        take.session->close();
    }
}

void Logon::RemoveLeftoverSessions(const Session& session, const Client& user,
                                   std::string_view controlInstanceId) {
    const auto leftovers = controlInstanceId.empty()
                               ? clients_.FindStaleCommandSessions(user.id)
                               : clients_.FindStaleCommandSessions(user.id, controlInstanceId);
    for (const auto& s : leftovers) {
        if (s == session) continue;
        // Ended here only when no sweep or logout has claimed it first.
        const Client old = clients_.ClaimEnding(s, true);
        if (old.id == -1) continue;
        // By the conference's id: a rename after the look-up leaves the seat where it is found.
        const int64_t conferenceId = conferences_.GetConnectedClientConferenceId(s);
        const std::string tag = conferences_.GetConferenceTag(conferenceId);  // for the line
        if (conferenceId != -1) {
            const ConferenceKey conference = ConferenceKey::Id(conferenceId);
            const ConferenceContainer::Client seat = conferences_.DeleteClient(conference, s);
            media_.NotifyDeviceDisconnects(conference, s);
            hooks_.FinishCallStats(seat.rows);
        }
        // As it is removed: what was added to it since the claim is released too.
        const Client last = clients_.DeleteClient(s);
        webrtc_.EndSession(s);
        // Its streams leave the relay and it stops receiving what it subscribed to.
        media_.ReleaseSessionMedia(s, last.id != -1 ? last : old);
        s->close();
        Common::LogFromSource(
            Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
            spdlog::level::warn,
            "LogonClient :: Removed leftover stale command session (sid_login: {0}, id: {1:d}, "
            "connection_id: {2:d}, conference: {3}, client_socket: {4}:{5})",
            user.login, user.id, old.connection_id, tag, s->client_ip(), s->client_port());
    }
}

}  // namespace Processor
