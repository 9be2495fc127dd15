#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "security/InterfaceType.h"

class IWSSession;

namespace spdlog {
class logger;
}
namespace Common {
class LogThrottle;
class WorkQueue;
}  // namespace Common
namespace Security {
class Fail2Ban;
}
namespace Auth {
class ServerCtx;
}
namespace Proto {
namespace CONNECT_REQUEST {
struct Command;
}
namespace SSO_NEGOTIATE_REQUEST {
struct Command;
}
}  // namespace Proto

namespace Processor {

struct Client;
class ClientContainer;
class ConferenceContainer;
class UserList;
class IMManager;
class WebRTCServer;
class Media;
class PendingLogons;
class SessionTokens;
class SSPIManager;
class LogonHooks;
class PasswordCheckShares;

// Logons and the end of sessions: the command, media and blob channels' logons (access token,
// password, single sign-on), the take-over of stale sessions, logouts, the signed access
// tokens, refresh tokens and service tokens, and the address bans of every entry point that
// checks secrets.
//
// Owned by the core, which it must not outlive: it keeps references to the core's registries,
// the address bans, the password pool and the database paths (resolved before it is made and
// read at each use), and reaches the media area and, through LogonHooks, the rest of the core.
// It owns the single sign-on contexts, the password logons under way and the session tokens'
// key.
//
// Any thread. Password checks run on the password pool, never on the calling I/O thread; every
// database use opens its own connection (or the thread's reused one).
class Logon {
public:
    using Session = std::shared_ptr<IWSSession>;

    // At most this many bytes of password logons' requests (passwords, avatar hashes) are held
    // until they end; a logon that does not fit is refused at once, as when the pool's queue is
    // full.
    static constexpr size_t kPasswordCheckQueueBytes = 16 * 1024 * 1024;

    // Password logons that may wait (setting PasswordCheckQueue, at least 1): the logons'
    // places of the core's password pool queue. Half of them are kept for logons from addresses
    // without recent failures; the users' own requests wait in places of their own beside them
    // (see PasswordCheckShares).
    static size_t PasswordCheckQueueSize();

    // The most sessions (command, media and blob channels) one user may hold at once: setting
    // MaxSessionsPerUser (0: no bound), and never more than a quarter of a MaxConnections that
    // is set, so that the rest of the connection table stays for other users. A logon past it
    // is refused (result 6); the user's sessions that are there stay.
    static size_t SessionsPerUser();

    // How a credential check ended: good, bad, or not made because the database could not be
    // read (logged on the "Error" logger). Unavailable is no verdict on the credential: the
    // logon is answered as a server error and not counted toward the address's ban.
    enum class CredentialCheck { Valid, Invalid, Unavailable };

    // downgradeClients: only the oldest supported client version may log on.
    Logon(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
          IMManager& messages, WebRTCServer& webrtc, Media& media, Security::Fail2Ban& bans,
          Common::WorkQueue& passwordChecks, PasswordCheckShares& passwordCheckShares,
          const std::string& mainDbPath, const std::string& historyDbPath, bool downgradeClients,
          LogonHooks& hooks, std::shared_ptr<spdlog::logger> system,
          std::shared_ptr<spdlog::logger> error);
    ~Logon();
    Logon(const Logon&) = delete;
    Logon& operator=(const Logon&) = delete;

    // --- sessions -------------------------------------------------------------------------
    // A "connect_request" of any channel (unknown channels get no answer).
    void Connect(Session session, const Proto::CONNECT_REQUEST::Command& cmd);
    void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd);
    // A dropped command connection leaves its session stale for a grace period; a forced
    // logout, or any other channel, ends it now.
    void Logout(Session session, bool forced);
    // Whether the session's password logon is still under way (checked, or finishing after its
    // answer); a logout meanwhile is repeated once it ends.
    bool LogonUnderWay(const Session& session) const;
    // Ends every command session stale for at least the grace period.
    void CleanupExpiredStaleCommandSessions();
    // Counts a malformed frame toward the session's address; true when the address is now
    // banned.
    bool ReportMalformedInput(Session session);
    // Sends "change_server" to every command session of the login.
    void RedirectUser(std::string_view login, std::string_view address);

    // --- address bans ----------------------------------------------------------------------
    bool IsAddressBanned(std::string_view address, Security::InterfaceType entry) const;
    void CountFailedSecret(std::string_view address, Security::InterfaceType entry);

    // --- access tokens ---------------------------------------------------------------------
    // Const operations are safe from any thread; each opens its own database connection.
    std::string GetJwtSecret() const;
    // Empty when no token can be made (no secret, no valid scope).
    std::string MakeAccessToken(const Client& client) const;
    std::string MakeServiceAccessToken(const Client& client, std::string_view service,
                                       const std::vector<std::string>& scopes) const;
    // On Valid `client` is the token user's directory record (member type 2 for service
    // tokens); tokenId and expiry, when given, receive "jti" and "exp".
    CredentialCheck CheckAccessToken(std::string_view token, Client& client, std::string_view scope,
                                     std::string* tokenId, int64_t* expiry) const;
    // CheckAccessToken(...) == Valid.
    bool TryGetClientByAccessToken(std::string_view token, Client& client, std::string_view scope,
                                   std::string* tokenId, int64_t* expiry) const;
    // Whether this server issued the token (a refused token it issued is no guess and counts
    // nothing toward the address's ban): a signed token by its signature, a session token by its
    // MAC, whatever has become of its session since. Also true when the session-token key cannot
    // be read: a check the server could not make blames nobody.
    bool IsIssuedAccessToken(std::string_view token) const;
    // Reads the key of session tokens, drawing and storing it when the main database holds none;
    // false (logged) when the database cannot give it. The core's start calls it; the tokens
    // otherwise load it on first need.
    bool LoadSessionTokenKey() const;
    bool GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                std::string_view scope) const;
    bool IssueServiceAccessToken(std::string_view account, std::string& token,
                                 std::string& error) const;
    bool IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                          const std::vector<std::string>& scopes,
                                          std::string& token, std::string& error) const;

    // An access token for a session of the user that goes on after its password changed, and
    // the time it is dated (after the user's token floor, as TokenIssueTime): a signed token,
    // or a session token when no signing key is configured. Empty when none could be made.
    struct IssuedAccess {
        std::string token;
        int64_t issuedAt = 0;
    };
    IssuedAccess MakeSessionAccessToken(const Client& client) const;

    // --- refresh tokens --------------------------------------------------------------------
    std::string HashRefreshToken(std::string_view token) const;
    // A new stored refresh token; empty when none could be stored. With heldHash, it is stored
    // only while the user is live and his stored password is still that hash (what his logon
    // checked), in the same write: a change of password or a deletion that commits first leaves
    // none behind.
    std::string IssueRefreshToken(const Client& client, std::string_view heldHash = {});
    // The JSON replies of the token refresh and token logout routes; status receives the code.
    std::string RefreshAccessToken(std::string_view requestBody, int* status);
    std::string LogoutAccessToken(std::string_view accessToken, std::string_view requestBody,
                                  int* status);

private:
    void LogonCommandLoop(Session session, const Proto::CONNECT_REQUEST::Command& cmd);
    void LogonSecondaryChannel(Session session, const Proto::CONNECT_REQUEST::Command& cmd,
                               bool media);
    // What a logon's check read of the user's credential: the stored password hash it verified,
    // or the access token it took. The logon completes only while the credential still holds
    // once its session is registered (CredentialHolds): a new password or a deletion that came
    // after the check ends the logon (result 2, counted nowhere) before it hands out anything.
    struct CheckedCredential {
        std::string passwordHash;
        std::string accessToken;
    };
    void LogonClient(Session session, Client& user, std::string_view controlInstanceId,
                     const std::unordered_map<int64_t, std::string>& avatarHashes,
                     bool credentialLogon, std::string_view presentedToken,
                     const CheckedCredential& checked = {});
    // The session's access token and the time it is dated: the presented one, else the one
    // MakeSessionAccessToken makes. Empty, logged, when none could be made.
    IssuedAccess SessionAccessToken(const Client& user, std::string_view presentedToken) const;
    // Whether the credential a logon checked is still the user's (nothing checked: true). Reads
    // the main database; a database that cannot be read holds nothing.
    bool CredentialHolds(int64_t userId, const CheckedCredential& checked) const;
    // LogonClient's refusal of a logon whose credential ended after its check: the session's
    // registration is ended as a logout ends it, and the logon answered result 2.
    void RefuseEndedCredential(const Session& session, const Client& user);
    // When a token issued now to the user is dated: now, or the second after his token floor
    // when that is later (a token issued in the second of a password change, to the session that
    // made it, is not ended by it).
    int64_t TokenIssueTime(int64_t userId) const;
    // LogonClient's steps. How the logon's session entered the registry: its entry's
    // connection number and access token, and what it took over of a stale entry.
    struct Registration {
        int32_t connectionId = 0;
        std::string accessToken;
        std::string staleTag;     // the conference the taken-over entry was in
        bool restored = false;    // the entry's conference membership is now this session's
        bool resetMedia = false;  // restored from another address: the client renews its media
    };
    // A stale (or adopted) entry of the user that the logon takes over (LogonTakeOver.cpp).
    struct TakeOver;
    TakeOver ChooseTakeOver(const Session& session, int64_t userId,
                            std::string_view controlInstanceId) const;
    // Takes over a stale entry of the user, else adds a fresh one; false when neither could be.
    bool RegisterSession(const Session& session, const Client& user,
                         std::string_view controlInstanceId, const std::string& secureKey,
                         const std::string& token, int64_t tokenTime, Registration& registration);
    // The rest of a take-over once the registry's entry is the session's: media, conference
    // membership and the adopted session's end.
    void RestoreFrom(const TakeOver& take, const Session& session, const Client& user,
                     const Client& entry, Registration& registration);
    // Ends the user's other stale entries (of the installation, when it is named).
    void RemoveLeftoverSessions(const Session& session, const Client& user,
                                std::string_view controlInstanceId);
    // refreshToken: empty for a logon by access token.
    void SendLogonAnswer(const Session& session, const Client& user,
                         const Registration& registration, const std::string& secureKey,
                         const std::string& refreshToken);
    // The chat mutes, groups, contacts and conferences, then the messages kept for the user.
    void SendLogonLists(const Session& session,
                        const std::unordered_map<int64_t, std::string>& avatarHashes);
    // A password logon between its cheap steps on the I/O thread and its check on the pool.
    struct PasswordLogon;
    // Takes the logon's Fail2Ban slot and queues its check; answers at once when either is
    // refused.
    void PostPasswordLogon(Session session, const Proto::CONNECT_REQUEST::Command& cmd,
                           Client user);
    // On a pool thread: the check, then the answer or the rest of the logon.
    void FinishPasswordLogon(PasswordLogon& logon);
    // Checks the password against the stored hash (re-hashing a clear-text one on success); on
    // Valid, checkedHash receives the hash the user's row holds for it.
    CredentialCheck CheckUserPassword(const Client& user, std::string_view password,
                                      std::string& checkedHash);
    // The command entry holding an opaque session token, while it opens something: its user is
    // live and the token was issued after his token floor. The empty record otherwise (the
    // check's database failure included: Unavailable then).
    Client OpaqueTokenHolder(std::string_view token, CredentialCheck& check) const;
    // GetAccessTokenIdentity with the database's failure told apart.
    CredentialCheck CheckAccessTokenIdentity(std::string_view token, long& clientId,
                                             unsigned int& grants, std::string_view scope) const;
    void HardLogout(Session session, bool staleCleanup);
    void LogonSSOUser(Session session, std::string_view login);
    // The rest of a sign-on whose context is established: the principal's name, its user
    // (registered when new) and the logon.
    void SSOEstablished(const Session& session, Auth::ServerCtx&& established,
                        std::string_view outToken, std::string_view principal);
    // Refuses (result 6) a sign-on step of a session that is logged on, or whose logon of
    // another kind is under way; false when the session may sign on.
    bool RefuseSignOnOfLoggedOn(const Session& session);
    Session FindActiveCommandSessionForStaleCleanup(const Client& stale, std::string_view tag,
                                                    const Session& staleSession);
    // At a stale session's expiry: its seat in the conference under tag given to a live session
    // of the user, which will end it. False when the seat stays with the stale session.
    bool HandOverSeat(const Client& entry, const std::string& tag, const Session& session);

    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    IMManager& messages_;
    WebRTCServer& webrtc_;
    Media& media_;
    Security::Fail2Ban& bans_;
    Common::WorkQueue& passwordChecks_;
    const std::string& mainDbPath_;
    const std::string& historyDbPath_;
    const bool downgradeClients_;
    LogonHooks& hooks_;
    const std::shared_ptr<spdlog::logger> system_;
    const std::shared_ptr<spdlog::logger> error_;
    const std::unique_ptr<SSPIManager> sspi_;
    const std::unique_ptr<PendingLogons> pendingLogons_;
    const std::unique_ptr<SessionTokens> sessionTokens_;  // the tokens of logons without a key
    const std::unique_ptr<Common::LogThrottle> passwordQueueFullLog_;
    std::atomic<size_t> passwordCheckBytes_{0};  // held by password logons not yet ended
    PasswordCheckShares& passwordCheckShares_;   // the pool's waiting places, the core's
};

}  // namespace Processor
