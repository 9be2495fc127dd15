// Password logons of the command channel: the check runs on the core's password pool, never on
// the I/O thread that read the request, and counts toward the address's ban while it runs.
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <cstdint>

#include "auth/PasswordHash.h"
#include "common/LogThrottle.h"
#include "common/RunGuarded.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "processor/logon/Logon.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/logon/PendingLogons.h"
#include "processor/registry/Client.h"
#include "proto/CmdConnectRequest.h"
#include "proto/CmdConnectResponse.h"
#include "security/Fail2Ban.h"

namespace Processor {

namespace {

using Proto::CONNECT_RESPONSE::Result;

constexpr auto kBanType = Security::InterfaceType::ClientApplication;

void Answer(const Logon::Session& session, Result result) {
    session->write(Proto::CONNECT_RESPONSE::Command(result).Serialize());
}

// The bytes of the request that a logon keeps until it ends.
size_t HeldBytes(const Proto::CONNECT_REQUEST::Command& cmd) {
    size_t bytes = cmd.password.size() + cmd.control_instance_id.size();
    for (const auto& [id, hash] : cmd.avatar_hashes) bytes += sizeof(id) + hash.size();
    return bytes;
}

}  // namespace

// Holds what a password logon took on the I/O thread (a Fail2Ban slot, the session's place
// among the logons under way, its share of the queue's bytes) until the logon gives it back.
// However the logon ends (checked, refused by a full queue, dropped when the core stops, or thrown
// out of), Release gives back what is still held, and answers ServerError when no answer was given;
// the destructor calls it for the ways that never reach the end of the check.
struct Logon::PasswordLogon {
    PasswordLogon(Logon& owner, Session session, Client user,
                  const Proto::CONNECT_REQUEST::Command& cmd)
        : owner(owner),
          session(std::move(session)),
          user(std::move(user)),
          password(cmd.password),
          controlInstanceId(cmd.control_instance_id),
          avatarHashes(cmd.avatar_hashes),
          ip(this->session->client_ip()),
          port(this->session->client_port()),
          bytes(HeldBytes(cmd)) {}
    ~PasswordLogon() {
        Common::RunGuarded("PasswordLogon release", [this] { Release(); });
        WipePassword();
    }
    PasswordLogon(const PasswordLogon&) = delete;
    PasswordLogon& operator=(const PasswordLogon&) = delete;

    void WipePassword() {
        OPENSSL_cleanse(password.data(), password.size());
        password.clear();
    }

    // False, with nothing taken, when the logon's bytes do not fit beside those held already.
    bool ReserveBytes() {
        if (owner.passwordCheckBytes_.fetch_add(bytes) + bytes > kPasswordCheckQueueBytes) {
            owner.passwordCheckBytes_.fetch_sub(bytes);
            return false;
        }
        bytesHeld = true;
        return true;
    }

    // The check starts: the logon no longer waits in the queue.
    void LeaveQueue() {
        if (!placeHeld) return;
        placeHeld = false;
        owner.passwordCheckShares_.Give();
    }

    // Idempotent.
    void Release() {
        LeaveQueue();
        if (bytesHeld) {
            bytesHeld = false;
            owner.passwordCheckBytes_.fetch_sub(bytes);
        }
        if (attemptHeld) {
            attemptHeld = false;
            owner.bans_.EndAttempt(ip, kBanType, false);  // never checked: no failure
        }
        if (!answered) {
            answered = true;
            Answer(session, Result::ServerError);
        }
        if (!registered) return;
        registered = false;
        // A logout that came while the check ran found no entry; now that the logon has
        // registered the session (or failed to), it is repeated.
        const PendingLogons::Logout noted = owner.pendingLogons_->End(session.get());
        if (noted != PendingLogons::Logout::None) {
            owner.Logout(session, noted == PendingLogons::Logout::Forced);
        }
    }

    Logon& owner;
    const Session session;
    Client user;
    std::string password;
    const std::string controlInstanceId;
    const std::unordered_map<int64_t, std::string> avatarHashes;
    const std::string ip;
    const std::string port;
    const size_t bytes;
    bool bytesHeld = false;   // bytes counted in the owner's passwordCheckBytes_
    bool placeHeld = false;   // a waiting place of the owner's passwordCheckShares_
    bool attemptHeld = true;  // the Fail2Ban slot
    bool registered = true;   // the place among the logons under way
    bool answered = false;
};

void Logon::PostPasswordLogon(Session session, const Proto::CONNECT_REQUEST::Command& cmd,
                              Client user) {
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    if (!bans_.TryBeginAttempt(ip, kBanType)) {
        error_->error(
            "LogonCommandLoop :: Banned, failures and checks under way reach the limit (login: "
            "{0}, client_socket: {1}:{2})",
            cmd.login, ip, port);
        return Answer(session, Result::Banned);
    }
    if (!pendingLogons_->Begin(session.get())) {
        // LogonCommandLoop refuses a second logon first; only a broken invariant gets here.
        bans_.EndAttempt(ip, kBanType, false);
        return Answer(session, Result::ServerError);
    }
    auto logon = std::make_shared<PasswordLogon>(*this, session, std::move(user), cmd);
    // An address that has been guessing (failures within the ban window, or another check of
    // its own under way besides this one) waits only in the queue's open share; the rest of the
    // queue is kept for the others, so that a flood of guesses from many addresses delays
    // their logons rather than refusing them.
    const bool suspect = bans_.FailuresAndAttempts(ip, kBanType) > 1;
    const char* full = nullptr;  // the limit that refused the logon
    if (!logon->ReserveBytes()) {
        full = "bytes";
    } else if (!passwordCheckShares_.TryTake(suspect)) {
        full = suspect ? "share of guessing addresses" : "checks";
    } else {
        logon->placeHeld = true;  // before the post: the check may start at once
        if (passwordChecks_.TryPost([this, logon] { FinishPasswordLogon(*logon); })) return;
        full = "checks";
    }
    logon->Release();
    uint64_t suppressed = 0;
    if (passwordQueueFullLog_->Allow(suppressed)) {
        error_->warn(
            "LogonCommandLoop :: Password check queue full ({3}), logon refused (login: {0}, "
            "client_socket: {1}:{2}, refusals not logged: {4})",
            cmd.login, ip, port, full, suppressed);
    }
}

void Logon::FinishPasswordLogon(PasswordLogon& logon) {
    logon.LeaveQueue();
    CheckedCredential checked;
    const CredentialCheck check =
        CheckUserPassword(logon.user, logon.password, checked.passwordHash);
    logon.WipePassword();
    if (check == CredentialCheck::Unavailable) {
        // No verdict: Release gives the slot back uncounted and answers ServerError.
        error_->warn(
            "LogonCommandLoop :: Password could not be checked (login: {0}, client_socket: "
            "{1}:{2})",
            logon.user.login, logon.ip, logon.port);
        logon.Release();
        return;
    }
    const bool ok = check == CredentialCheck::Valid;
    // The failure is counted before the answer leaves, so the next guess already sees it.
    logon.attemptHeld = false;
    bans_.EndAttempt(logon.ip, kBanType, !ok);
    logon.answered = true;
    if (ok) {
        LogonClient(logon.session, logon.user, logon.controlInstanceId, logon.avatarHashes, true,
                    {}, checked);
    } else {
        error_->warn("LogonCommandLoop :: Credentials error (login: {0}, client_socket: {1}:{2})",
                     logon.user.login, logon.ip, logon.port);
        Answer(logon.session, Result::CredentialsError);
    }
    logon.Release();
}

Logon::CredentialCheck Logon::CheckUserPassword(const Client& user, std::string_view password,
                                                std::string& checkedHash) {
    // The directory keeps no passwords: the stored hash is read for each check.
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const auto stored = db::scalar<std::string>(
        conn, "select password from clients where id = ? and deleted is null", user.id);
    if (!stored) {
        error_->error("LogonCommandLoop :: Stored password could not be read (id: {0:d}): {1}",
                      user.id, stored.status().message());
        return CredentialCheck::Unavailable;
    }
    if (!stored.has_value() || !Auth::VerifyPassword(*stored, password)) {
        return CredentialCheck::Invalid;
    }
    // The logon goes on only while the row holds what was checked (see CredentialHolds).
    checkedHash = *stored;
    if (!Auth::IsPasswordHash(*stored)) {
        // A clear text of an older database is replaced on its first successful use.
        const std::string hash = Auth::HashPassword(password);
        db::result r = hash.empty() ? db::result(-1, "no hash could be made")
                                    : db::exec(conn,
                                               "update clients set password = ? where id = ? and "
                                               "password = ?",
                                               hash, user.id, *stored);
        const auto changed =
            r ? db::scalar<int64_t>(conn, "select changes()") : db::scalar_result<int64_t>(r);
        if (!changed) r = changed.status();
        if (!r) {
            error_->error(
                "LogonCommandLoop :: Stored password could not be re-hashed (id: {0:d}): {1}",
                user.id, r.message());
        } else if (changed.has_value() && *changed == 1) {
            checkedHash = hash;
        }
    }
    return CredentialCheck::Valid;
}

}  // namespace Processor
