// Logon of the command, media and blob channels and the completion of a command-channel logon.
#include "processor/logon/Logon.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "auth/AccessTokens.h"
#include "common/LogText.h"
#include "common/LogThrottle.h"
#include "common/Settings.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "processor/logon/PendingLogons.h"
#include "processor/logon/SSPIManager.h"
#include "processor/logon/SessionTokens.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdChangeServer.h"
#include "proto/CmdConnectRequest.h"
#include "proto/CmdConnectResponse.h"
#include "proto/CmdSearchContact.h"
#include "proto/CmdSsoNegotiate.h"
#include "security/Fail2Ban.h"

namespace Processor {

namespace {

using Proto::CONNECT_RESPONSE::Result;

constexpr uint32_t kMinClientVersion = 612;
constexpr auto kBanType = Security::InterfaceType::ClientApplication;

// Refusals before or at logon: one budget per address, shared with every other refusal line.
Common::SourceLogThrottle& RefusalLog() { return Common::SourceLogThrottle::Shared(); }

// Sends a response made from the result alone. The successful channel logon builds its own, since
// it also has to carry ids.
void Answer(const Logon::Session& session, Result result) {
    session->write(Proto::CONNECT_RESPONSE::Command(result).Serialize());
}

}  // namespace

// The database paths are kept as references, so the caller's strings must outlive this object.
// SessionTokens is given the member error_, not the parameter error, which has been moved from by
// then; this relies on error_ being declared before sessionTokens_.
Logon::Logon(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
             IMManager& messages, WebRTCServer& webrtc, Media& media, Security::Fail2Ban& bans,
             Common::WorkQueue& passwordChecks, PasswordCheckShares& passwordCheckShares,
             const std::string& mainDbPath, const std::string& historyDbPath, bool downgradeClients,
             LogonHooks& hooks, std::shared_ptr<spdlog::logger> system,
             std::shared_ptr<spdlog::logger> error)
    : clients_(clients),
      conferences_(conferences),
      users_(users),
      messages_(messages),
      webrtc_(webrtc),
      media_(media),
      bans_(bans),
      passwordChecks_(passwordChecks),
      mainDbPath_(mainDbPath),
      historyDbPath_(historyDbPath),
      downgradeClients_(downgradeClients),
      hooks_(hooks),
      system_(std::move(system)),
      error_(std::move(error)),
      sspi_(std::make_unique<SSPIManager>()),
      pendingLogons_(std::make_unique<PendingLogons>()),
      sessionTokens_(std::make_unique<SessionTokens>(mainDbPath, error_)),
      passwordQueueFullLog_(std::make_unique<Common::LogThrottle>()),
      passwordCheckShares_(passwordCheckShares) {}

// Clamped to 1..4096 before the cast, so a zero or negative setting gives 1 instead of a huge
// unsigned number, and 10000 gives 4096.
size_t Logon::PasswordCheckQueueSize() {
    constexpr int kMost = 4096;
    const int configured = Common::Read(Common::Settings::kPasswordCheckQueue);
    return static_cast<size_t>(std::clamp(configured, 1, kMost));
}

// A setting of 0 or less returns 0, no bound, before the connection table is looked at. Otherwise
// the smaller of the setting and a quarter of the table wins: 50 sessions with 100 connections
// give 25. A table of 3 would give 0, which means unbounded, so the quarter is raised to 1.
size_t Logon::SessionsPerUser() {
    const int configured = Common::Read(Common::Settings::kMaxSessionsPerUser);
    if (configured <= 0) return 0;
    size_t most = static_cast<size_t>(configured);
    if (const int table = Common::Read(Common::Settings::kMaxConnections); table > 0) {
        most = std::min(most, std::max<size_t>(static_cast<size_t>(table) / 4, 1));
    }
    return most;
}

// Defined here because the header only declares the types held by unique_ptr, and destroying them
// needs their full definitions.
Logon::~Logon() = default;

// Sorts a request by channel type: 0 is the command channel, 1 media, 2 blob. A null session is
// dropped here, so the logon methods below use theirs without testing it.
void Logon::Connect(Session session, const Proto::CONNECT_REQUEST::Command& cmd) {
    if (!session) return;
    switch (static_cast<int32_t>(cmd.channel_type)) {
        case 0:
            return LogonCommandLoop(std::move(session), cmd);
        case 1:
            return LogonSecondaryChannel(std::move(session), cmd, true);
        case 2:
            return LogonSecondaryChannel(std::move(session), cmd, false);
        default:
            return;  // unknown channels get no answer
    }
}

// Tries the credentials in a fixed order: access token, then login with password, then single
// sign-on. A token that is present decides the logon alone; when it is refused, a password sent
// along is not tried. The ban, version and pending-logon checks come first, so a request they
// refuse costs no credential check.
void Logon::LogonCommandLoop(Session session, const Proto::CONNECT_REQUEST::Command& cmd) {
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    if (bans_.CheckBanned(ip, kBanType)) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
                              "LogonCommandLoop :: Banned (login: {0}, client_socket: {1}:{2})",
                              Common::EscapeForLog(cmd.login), ip, port);
        return Answer(session, Result::Banned);
    }
    const uint32_t v = cmd.client_version;
    // Version 0 passes in both modes. Otherwise the normal mode refuses anything below 612, so 611
    // must update and 700 may log on, while the downgrade mode accepts 612 alone and refuses 700
    // too.
    if (v != 0 && ((downgradeClients_ && v != kMinClientVersion) ||
                   (!downgradeClients_ && v < kMinClientVersion))) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
            "LogonCommandLoop :: Must update the client (login: {0}, client_version: {1}, "
            "actual_client_version: {2}, client_socket: {3}:{4})",
            Common::EscapeForLog(cmd.login), v, kMinClientVersion, ip, port);
        return Answer(session, Result::MustUpdate);
    }
    if (pendingLogons_->Contains(session.get())) {
        // Its password logon is still being checked; the session answers that one alone.
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "LogonCommandLoop :: Logon already under way (login: {0}, client_socket: {1}:{2})",
            Common::EscapeForLog(cmd.login), ip, port);
        return Answer(session, Result::ServerError);
    }
    if (!cmd.access_token.empty()) {
        // The token check and the lists the logon sends read the same two files in turn.
        const db::thread_hold mainDb(mainDbPath_);
        const db::thread_hold historyDb(historyDbPath_);
        Client user;
        // Only a token with the control scope opens a command channel; the media and blob channels
        // ask for scopes of their own.
        const CredentialCheck check =
            CheckAccessToken(cmd.access_token, user, Auth::kScopeControl, nullptr, nullptr);
        if (check == CredentialCheck::Valid) {
            Common::LogFromSource(
                Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
                spdlog::level::info,
                "LogonCommandLoop :: JWT access token accepted (login: {0}, id: {1:d}, "
                "client_socket: {2}:{3})",
                user.login, user.id, ip, port);
            // The token is passed twice: as the one the session goes on using, and as the checked
            // credential, which LogonClient tests again once the session is registered, so that a
            // token ended in between does not complete the logon.
            return LogonClient(session, user, cmd.control_instance_id, cmd.avatar_hashes, false,
                               cmd.access_token, CheckedCredential{{}, cmd.access_token});
        }
        if (check == CredentialCheck::Unavailable) {
            // No verdict on the token: nothing is counted toward the address's ban.
            Common::LogFromSource(
                RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                "LogonCommandLoop :: Access token could not be checked (client_socket: {0}:{1})",
                ip, port);
            return Answer(session, Result::ServerError);
        }
        // A refused token counts whatever login comes with it, unless this server issued it
        // (expired, revoked, or a session token whose session ended, a restart included): its
        // holder once had it, so it is no guess.
        if (!IsIssuedAccessToken(cmd.access_token)) bans_.AddFail(ip, kBanType);
        // An unknown login only changes the answer, from CredentialsError to AccountNotFound. The
        // failure was dealt with just above and is not counted a second time.
        if (!cmd.login.empty() && users_.GetClient(std::string_view(cmd.login)).id == -1) {
            Common::LogFromSource(
                RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                "LogonCommandLoop :: Account not found for access token (login: {0}, "
                "client_socket: {1}:{2})",
                Common::EscapeForLog(cmd.login), ip, port);
            return Answer(session, Result::AccountNotFound);
        }
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                              "LogonCommandLoop :: Invalid access token (client_socket: {0}:{1})",
                              ip, port);
        return Answer(session, Result::CredentialsError);
    }
    if (!cmd.login.empty() && !cmd.password.empty()) {
        Client user = users_.GetClient(std::string_view(cmd.login));
        // An id of -1 marks a login with no account. The failure is counted here because such a
        // request never reaches the password check.
        if (user.id == -1) {
            bans_.AddFail(ip, kBanType);
            Common::LogFromSource(
                RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                "LogonCommandLoop :: Account not found (login: {0}, client_socket: {1}:{2})",
                Common::EscapeForLog(cmd.login), ip, port);
            return Answer(session, Result::AccountNotFound);
        }
        // Returns before the password is verified: the check is queued for the password pool, and
        // the answer normally comes from there. Until it ends, the session is found in
        // pendingLogons_, which refuses a second connect request above and a channel logon below.
        return PostPasswordLogon(std::move(session), cmd, std::move(user));
    }
    // Reached without a token and without a complete login and password pair, so a login sent with
    // an empty password lands here too. Nothing is counted toward a ban; the client is told to go
    // on with a sign-on, whose steps arrive through SSONegotiate.
    session->write(Proto::SSO_NEGOTIATE_RESPONSE::Command(
                       Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus::Continue, "", "", "", 0)
                       .Serialize());
    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()), *system_,
        spdlog::level::info,
        "LogonCommandLoop :: Switch to SSO auth, send SSO_NEGOTIATE_RESPONSE with Continue status "
        "to {}:{}",
        ip, port);
}

bool Logon::LogonUnderWay(const Session& session) const {
    return pendingLogons_->Contains(session.get());
}

// The frame is counted before the ban is tested, so the very frame that reaches the limit already
// returns true. A null session counts nothing and returns false.
bool Logon::ReportMalformedInput(Session session) {
    if (!session) return false;
    const std::string ip = session->client_ip();
    bans_.AddFail(ip, kBanType);
    if (!bans_.CheckBanned(ip, kBanType)) return false;
    Common::LogFromSource(
        RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
        "ReportMalformedInput :: Banned for malformed frames (client_socket: {0}:{1})", ip,
        session->client_port());
    return true;
}

// Logs on a media or blob channel, which differ here in the token scope, the connection type and
// the log texts. A channel has no password or sign-on path: it needs an access token that also
// belongs to a command session in the registry, and the whole logon is settled within this call.
void Logon::LogonSecondaryChannel(Session session, const Proto::CONNECT_REQUEST::Command& cmd,
                                  bool media) {
    const char* prefix = media ? "LogonWSMedia" : "LogonBlobChannel";
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    if (bans_.CheckBanned(ip, kBanType)) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
                              "{0} :: Banned (client_socket: {1}:{2})", prefix, ip, port);
        return Answer(session, Result::Banned);
    }
    // A session logged on already, or with its command logon under way, stays what it is: as a
    // channel it would leave its seat and presence behind with nobody to end them.
    if (pendingLogons_->Contains(session.get()) || clients_.GetClient(session).id != -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "{0} :: Session already logged on (client_socket: {1}:{2})", prefix, ip, port);
        return Answer(session, Result::ServerError);
    }
    // The id is read from the token, so that the session bound further down can be tested for this
    // user even when the registry hands back no entry.
    long id = -1;
    unsigned grants = 0;
    const CredentialCheck check = CheckAccessTokenIdentity(
        cmd.access_token, id, grants, media ? Auth::kScopeMedia : Auth::kScopeBlob);
    // A database that could not be read is answered as a server error before the ban count below,
    // so an outage bans no address.
    if (check == CredentialCheck::Unavailable) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                              "{0} :: Access token could not be checked (client_socket: {1}:{2})",
                              prefix, ip, port);
        return Answer(session, Result::ServerError);
    }
    if (check != CredentialCheck::Valid) {
        // A channel presents its command session's token: one this server never issued is a
        // guess; one it issued that has expired, lost its session or lacks the scope is not.
        if (!cmd.access_token.empty() && !IsIssuedAccessToken(cmd.access_token)) {
            bans_.AddFail(ip, kBanType);
        }
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
                              "{0} :: Invalid access token or scope (client_socket: {1}:{2})",
                              prefix, ip, port);
        return Answer(session, Result::CredentialsError);
    }
    // The registry looks for the token's command session and adds the channel, or returns an entry
    // with id -1. The three tests that follow find out why it failed, and their order matters: the
    // session's own registration first, then the user's session bound, and what is left is a token
    // without a command session.
    const Client entry = clients_.AddClient(
        session, cmd.access_token, media ? ConnectionType::ctMedia : ConnectionType::ctBlob);
    // Repeats the earlier registration test, because another logon of the same session may have
    // finished between that test and AddClient.
    if (entry.id == -1 && clients_.GetClient(session).id != -1) {
        // Registered by a logon of its own that ran beside this one.
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "{0} :: Session already logged on (client_socket: {1}:{2})", prefix, ip, port);
        return Answer(session, Result::ServerError);
    }
    if (entry.id == -1 && clients_.AtEntryBound(id)) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
            "{0} :: Too many sessions of the user (id: {1:d}, at most {2}, client_socket: {3}:{4})",
            prefix, id, clients_.MaxEntriesPerUser(), ip, port);
        return Answer(session, Result::ServerError);
    }
    // The token itself passed its check, so this refusal adds no failure to the address.
    if (entry.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::info,
            "{0} :: Access token has no active control session (client_socket: {1}:{2})", prefix,
            ip, port);
        return Answer(session, Result::CredentialsError);
    }
    // Logged on as a channel: a sign-on the connection began and left is over.
    sspi_->Delete(session);
    // Both ids come from the entry AddClient returned, not from the token, so the client is told
    // what the registry holds.
    Proto::CONNECT_RESPONSE::Command answer(Result::Success);
    answer.id = entry.id;
    answer.connection_id = entry.connection_id;
    session->write(answer.Serialize());
    Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(), LogSource(session.get()),
                          *system_, spdlog::level::info,
                          "{0} :: Connected to {1} (login: {2}, id: {3:d}, connection_id: {4:d}, "
                          "client_socket: {5}:{6})",
                          prefix, media ? "ws media channel" : "blob channel", entry.login,
                          entry.id, entry.connection_id, ip, port);
}

// Reaches command sessions only; the user's media and blob channels are sent nothing, and a login
// without command sessions makes this a no-op. The frame is serialized once, and each write gets a
// copy because the same text is needed for the next session.
void Logon::RedirectUser(std::string_view login, std::string_view address) {
    const std::string frame = Proto::CHANGE_SERVER::Command(address).Serialize();
    for (const auto& s : clients_.GetCommandSessions(login)) s->write(std::string(frame));
}

}  // namespace Processor
