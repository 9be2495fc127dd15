// Completion of a command-channel logon: take-over of an earlier session, registration, tokens,
// the answer and the lists a fresh client needs.
#include <spdlog/spdlog.h>

#include "common/db/connection.h"
#include "processor/core/StaticFiles.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/media/Media.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/webrtc/WebRTCServer.h"
#include "proto/CmdConnectResponse.h"

namespace Processor {

namespace {

using Proto::CONNECT_RESPONSE::Result;

constexpr uint32_t kServerVersion = 330;
constexpr uint32_t kLogonOptions = 1;
constexpr size_t kSecureKeyBytes = 32;

std::string_view NormalizeClientIp(std::string_view ip) {
    constexpr std::string_view kMapped = "::ffff:";
    if (ip.size() >= kMapped.size() && ip.substr(0, kMapped.size()) == kMapped) {
        return ip.substr(kMapped.size());
    }
    return ip;
}

struct TakeOver {
    Logon::Session session;
    std::string tag;
    int32_t connectionId = 0;
    bool adopted = false;  // a live session of the same installation, not yet marked stale
    // The peer the registry kept for the entry (its socket may be closed and report none).
    std::string peerIp;
    std::string peerPort;
};

// Looks for a stale entry to restore this many times before registering afresh.
constexpr int kTakeOverAttempts = 3;

// The entry a logon of the user takes over: a stale one of the installation (or of the user,
// without an instance id), one in a conference first, then the highest connection number; else
// a live session of the same installation, to be adopted. None when the user has neither.
TakeOver ChooseTakeOver(ClientContainer& clients, ConferenceContainer& conferences,
                        const Logon::Session& session, int64_t userId,
                        std::string_view controlInstanceId) {
    TakeOver take;
    const auto candidates = controlInstanceId.empty()
                                ? clients.FindStaleCommandSessions(userId)
                                : clients.FindStaleCommandSessions(userId, controlInstanceId);
    for (const auto& c : candidates) {
        if (c == session) continue;
        const std::string tag = conferences.GetConnectedClientConferenceTag(c);
        const Client entry = clients.GetClient(c);
        if (entry.id == -1) continue;  // restored or ended meanwhile
        const bool better =
            !take.session || (take.tag.empty() && !tag.empty()) ||
            (take.tag.empty() == tag.empty() && entry.connection_id > take.connectionId);
        if (better) {
            take = TakeOver{c, tag, entry.connection_id, false, entry.peer_ip, entry.peer_port};
        }
    }
    if (!take.session && !controlInstanceId.empty()) {
        const Logon::Session active = clients.FindActiveCommandSession(userId, controlInstanceId);
        if (active && active != session) {
            const Client entry = clients.GetClient(active);
            if (entry.id != -1) {
                take = TakeOver{active,
                                conferences.GetConnectedClientConferenceTag(active),
                                entry.connection_id,
                                true,
                                entry.peer_ip,
                                entry.peer_port};
            }
        }
    }
    return take;
}

}  // namespace

void Logon::LogonClient(Session session, Client& user, std::string_view controlInstanceId,
                        const std::unordered_map<int64_t, std::string>& avatarHashes,
                        bool credentialLogon, std::string_view presentedToken) {
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    auto fail = [&] {
        session->write(Proto::CONNECT_RESPONSE::Command(Result::ServerError).Serialize());
    };

    // Every step below that reads or writes the two files shares the thread's connections.
    const db::thread_hold mainDb(mainDbPath_);
    const db::thread_hold historyDb(historyDbPath_);
    CleanupExpiredStaleCommandSessions();
    const std::string secureKey = genKeyHex(kSecureKeyBytes);
    // Live memberships in live groups only: a deleted group stays out of the session.
    user.groups = hooks_.UserGroups(user.id);
    users_.UpdateUser(user.id, user.type, user.number, user.login, "", user.name, user.groups,
                      user.grants, user.time_limit);

    // A session already logged on is refused before anything else changes.
    if (clients_.GetClient(session).id != -1) return fail();

    std::string token(presentedToken);
    if (token.empty()) token = MakeAccessToken(user);
    if (token.empty() && !GetJwtSecret().empty()) {
        error_->error("LogonClient :: Failed to issue JWT access token (login: {0}, id: {1:d})",
                      user.login, user.id);
        return fail();
    }

    // Presence changes with the user's first entry only; read before this one is added.
    const bool wasOnline = clients_.IsOnline(user.id);
    Client entry;
    bool restored = false;
    bool resetMedia = false;
    TakeOver take;
    // Two connections of one user that reconnect together may choose the same stale entry, or a
    // sweep may claim it first: the logon that loses the restore looks again, and registers
    // afresh when nothing is left to take over.
    for (int attempt = 0; attempt < kTakeOverAttempts && entry.id == -1; ++attempt) {
        take = ChooseTakeOver(clients_, conferences_, session, user.id, controlInstanceId);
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
            user.grants, user.time_limit, secureKey, token, controlInstanceId);
    }
    if (entry.id != -1) {
        // Browser peers of the stale connection go on, reporting to this one.
        webrtc_.ReplaceSession(take.session, session);
        media_.ReplaceSessionMedia(take.session, session);
        // The stale socket is closed and reports no address: the registry kept its peer.
        const std::string& oldIp = take.peerIp;
        const bool ipChanged = NormalizeClientIp(ip) != NormalizeClientIp(oldIp);
        restored = conferences_.ReplaceClientSession(take.session, session);
        system_->warn(
            "LogonClient :: Restored stale command session (sid_login: {0}, id: {1:d}, "
            "connection_id: {2:d}, restored: {3}, conference: {4}, client_socket: {5}:{6})",
            user.login, user.id, entry.connection_id, restored, take.tag, ip, port);
        resetMedia = restored && ipChanged;
        if (resetMedia) {
            system_->warn(
                "LogonClient :: Client IP changed during stale restore, media transport reset "
                "requested (id: {0:d}, old_ip: {1}, new_ip: {2}, conference: {3})",
                user.id, oldIp, ip, take.tag);
        }
        if (take.adopted) {
            hooks_.CanClose(take.session);
            take.session->close();
        }
    } else {
        take = TakeOver{};
        entry = clients_.AddClient(session, user.type, user.login, user.name, user.id, user.groups,
                                   user.number, user.grants, user.time_limit, secureKey, token,
                                   controlInstanceId);
        if (entry.id == -1) return fail();
    }

    const auto leftovers = controlInstanceId.empty()
                               ? clients_.FindStaleCommandSessions(user.id)
                               : clients_.FindStaleCommandSessions(user.id, controlInstanceId);
    for (const auto& s : leftovers) {
        if (s == session) continue;
        // Ended here only when no sweep or logout has claimed it first.
        const Client old = clients_.ClaimEnding(s, true);
        if (old.id == -1) continue;
        const std::string tag = conferences_.GetConnectedClientConferenceTag(s);
        if (!tag.empty()) {
            conferences_.DeleteClient(tag, s);
            media_.NotifyDeviceDisconnects(tag, s);
            hooks_.FinishCallStats(s);
        }
        clients_.DeleteClient(s);
        webrtc_.EndSession(s);
        // Its streams leave the relay and it stops receiving what it subscribed to.
        media_.ReleaseSessionMedia(s, old);
        s->close();
        system_->warn(
            "LogonClient :: Removed leftover stale command session (sid_login: {0}, id: {1:d}, "
            "connection_id: {2:d}, conference: {3}, client_socket: {4}:{5})",
            user.login, user.id, old.connection_id, tag, s->client_ip(), s->client_port());
    }

    // A logon beside the user's other sessions tells nobody: a burst of them would otherwise
    // send every session one notice per logon. Being the only entry now also counts, so that
    // a logout of the last other session racing this logon cannot leave the user offline.
    if (const auto own = clients_.GetSessions(user.id);
        !wasOnline || (own.size() == 1 && own.front() == session)) {
        hooks_.SendChangeContactState(user.id, true);
    }

    const LogonHooks::AnswerSettings settings = hooks_.GetAnswerSettings();
    Proto::CONNECT_RESPONSE::Command answer(
        Result::Success, kServerVersion, user.id, entry.connection_id, entry.access_token,
        user.name, "", secureKey, settings.companyName, kLogonOptions,
        ClientGrantsOfUser(user.grants), settings.maxOutputBitrate);
    if (credentialLogon) answer.refresh_token = IssueRefreshToken(user);
    answer.restore_stale_session = restored;
    answer.reset_media_transport = resetMedia;
    answer.stale_conference_tag = take.tag;
    session->write(answer.Serialize());

    {
        // The lists read one state of the main file in one read transaction, not one each.
        const db::read_snapshot lists(mainDbPath_);
        hooks_.SendChatMuteList(session);
        hooks_.SendGroupList(session);
        hooks_.SendContactList(session, avatarHashes);
        hooks_.SendConferenceList(session);
    }
    // Private messages stored while the user was offline, once the lists are known.
    messages_.DeliverPending(session);

    system_->info(
        "LogonClient :: Connected (sid_login: {0}, id: {1:d}, connection_id: {2:d}, client type: "
        "{3:d}, client_socket: {4}:{5})",
        user.login, user.id, entry.connection_id, static_cast<int32_t>(user.type), ip, port);
}

}  // namespace Processor
