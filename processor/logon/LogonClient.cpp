// Completion of a command-channel logon: registration (LogonTakeOver.cpp), presence, the
// answer with its tokens and the lists a fresh client needs.
#include <spdlog/spdlog.h>

#include "auth/AccessTokens.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "processor/core/StaticFiles.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/logon/SSPIManager.h"
#include "processor/logon/SessionTokens.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectResponse.h"

namespace Processor {

namespace {

using Proto::CONNECT_RESPONSE::Result;

constexpr uint32_t kServerVersion = 330;
constexpr uint32_t kLogonOptions = 1;
constexpr size_t kSecureKeyBytes = 32;

}  // namespace

void Logon::LogonClient(Session session, Client& user, std::string_view controlInstanceId,
                        const std::unordered_map<int64_t, std::string>& avatarHashes,
                        bool credentialLogon, std::string_view presentedToken,
                        const CheckedCredential& checked) {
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

    const IssuedAccess access = SessionAccessToken(user, presentedToken);
    if (access.token.empty()) return fail();

    // Presence changes with the user's first entry only; read before this one is added.
    const bool wasOnline = clients_.IsOnline(user.id);
    Registration registration;
    if (!RegisterSession(session, user, controlInstanceId, secureKey, access.token, access.issuedAt,
                         registration)) {
        return fail();
    }
    // Logged on, by whatever method: a sign-on the connection began and left is over.
    sspi_->Delete(session);
    // A password change or a deletion ends the sessions it finds registered: one that came
    // after the check and before this registration is seen here instead. The refresh token is
    // stored only while the checked password is still the user's.
    bool holds = CredentialHolds(user.id, checked);
    std::string refresh;
    // Without a signing key none is issued, and its absence calls for no second read.
    if (holds && credentialLogon && !GetJwtSecret().empty()) {
        refresh = IssueRefreshToken(user, checked.passwordHash);
        if (refresh.empty()) holds = CredentialHolds(user.id, checked);  // none stored
    }
    if (!holds) return RefuseEndedCredential(session, user);
    RemoveLeftoverSessions(session, user, controlInstanceId);

    // A logon beside the user's other sessions tells nobody: a burst of them would otherwise
    // send every session one notice per logon. Being the only entry now also counts, so that
    // a logout of the last other session racing this logon cannot leave the user offline.
    if (const auto own = clients_.GetSessions(user.id);
        !wasOnline || (own.size() == 1 && own.front() == session)) {
        hooks_.SendChangeContactState(user.id, true);
    }

    SendLogonAnswer(session, user, registration, secureKey, refresh);
    SendLogonLists(session, avatarHashes);

    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
        spdlog::level::info,
        "LogonClient :: Connected (sid_login: {0}, id: {1:d}, connection_id: {2:d}, client type: "
        "{3:d}, client_socket: {4}:{5})",
        user.login, user.id, registration.connectionId, static_cast<int32_t>(user.type),
        session->client_ip(), session->client_port());
}

Logon::IssuedAccess Logon::SessionAccessToken(const Client& user,
                                              std::string_view presentedToken) const {
    if (!presentedToken.empty()) return {std::string(presentedToken), TokenIssueTime(user.id)};
    IssuedAccess issued = MakeSessionAccessToken(user);
    if (!issued.token.empty()) return issued;
    if (!GetJwtSecret().empty()) {
        error_->error("LogonClient :: Failed to issue JWT access token (login: {0}, id: {1:d})",
                      user.login, user.id);
    } else {
        error_->error("LogonClient :: Failed to issue session token (login: {0}, id: {1:d})",
                      user.login, user.id);
    }
    return issued;
}

bool Logon::CredentialHolds(int64_t userId, const CheckedCredential& checked) const {
    if (!checked.accessToken.empty()) {
        Client holder;
        return CheckAccessToken(checked.accessToken, holder, {}, nullptr, nullptr) ==
                   CredentialCheck::Valid &&
               holder.id == userId;
    }
    if (checked.passwordHash.empty()) return true;
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const auto stored = db::scalar<std::string>(
        conn, "select password from clients where id = ? and deleted is null", userId);
    if (!stored) {
        error_->error("LogonClient :: Stored password could not be read (id: {0:d}): {1}", userId,
                      stored.status().message());
    }
    return stored.has_value() && Auth::SecretsEqual(*stored, checked.passwordHash);
}

void Logon::RefuseEndedCredential(const Session& session, const Client& user) {
    Common::LogFromSource(
        Common::SourceLogThrottle::Shared(), LogSource(session.get()), *system_,
        spdlog::level::warn,
        "LogonClient :: Credential ended during the logon, logon refused (sid_login: {0}, id: "
        "{1:d}, client_socket: {2}:{3})",
        user.login, user.id, session->client_ip(), session->client_port());
    // The answer is queued before the ending closes the connection.
    session->write(Proto::CONNECT_RESPONSE::Command(Result::CredentialsError).Serialize());
    HardLogout(session, false);
}

void Logon::SendLogonAnswer(const Session& session, const Client& user,
                            const Registration& registration, const std::string& secureKey,
                            const std::string& refreshToken) {
    const LogonHooks::AnswerSettings settings = hooks_.GetAnswerSettings();
    Proto::CONNECT_RESPONSE::Command answer(
        Result::Success, kServerVersion, user.id, registration.connectionId,
        registration.accessToken, user.name, "", secureKey, settings.companyName, kLogonOptions,
        ClientGrantsOfUser(user.grants), settings.maxOutputBitrate);
    answer.refresh_token = refreshToken;
    answer.restore_stale_session = registration.restored;
    answer.reset_media_transport = registration.resetMedia;
    answer.stale_conference_tag = registration.staleTag;
    session->write(answer.Serialize());
}

void Logon::SendLogonLists(const Session& session,
                           const std::unordered_map<int64_t, std::string>& avatarHashes) {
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
}

}  // namespace Processor
