// "user_update_request": a client registers an account or changes its own. Whatever hashes or
// checks a password runs on the core's password pool, never on the I/O thread.
#include <spdlog/spdlog.h>

#include "auth/PasswordHash.h"
#include "common/LogText.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/directory/UserEdit.h"
#include "processor/core/AddressAttempt.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserList.h"
#include "proto/CmdUserUpdateRequest.h"
#include "proto/CmdUserUpdateResponse.h"

namespace Processor {

namespace {

using Action = Proto::USER_UPDATE_REQUEST::Action;
using Result = Proto::USER_UPDATE_RESPONSE::Result;

void Answer(const IProcessor::Session& session, Action action, Result result, int64_t userId,
            std::string_view message = {}) {
    session->write(
        Proto::USER_UPDATE_RESPONSE::Command(action, result, userId, message).Serialize());
}

// A wrong current password counts where a wrong logon password does.
constexpr auto kBanType = Security::InterfaceType::ClientApplication;

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() { return Common::SourceLogThrottle::Shared(); }

// The texts a registration or a self-edit writes, for the fields' bounds. The avatar is bounded
// apart, below.
FieldRules::UserTexts TextsOf(const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    auto given = [](bool has, const std::string& text) {
        return has ? std::optional<std::string_view>(text) : std::nullopt;
    };
    if (cmd.action == Action::Register) return {.name = cmd.name, .login = cmd.login};
    if (cmd.action != Action::ChangeMeta) return {};
    return {cmd.name,
            cmd.login,
            given(cmd.has_position, cmd.position),
            given(cmd.has_phone, cmd.phone),
            given(cmd.has_email, cmd.email),
            given(cmd.has_bio, cmd.bio),
            given(cmd.has_birth_date, cmd.birth_date),
            given(cmd.has_gender, cmd.gender),
            given(cmd.has_digital_footprint, cmd.digital_footprint)};
}

constexpr std::string_view kNotStored = "The change could not be stored";

constexpr auto kEditWindow = std::chrono::minutes(1);
// Windows of users who stopped editing are dropped once the table holds this many.
constexpr size_t kEditWindowsKept = 4096;

}  // namespace

bool Directory::TakeProfileEdit(int64_t userId) {
    const auto now = std::chrono::steady_clock::now();
    bool refusedFirst = false;
    {
        std::lock_guard lock(editsMutex_);
        if (edits_.size() >= kEditWindowsKept) {
            std::erase_if(edits_, [&](const auto& e) { return now - e.second.start >= kEditWindow; });
        }
        EditWindow& w = edits_[userId];
        if (w.count == 0 || now - w.start >= kEditWindow) w = EditWindow{now, 0};
        if (w.count < profileEditsPerMinute_) {
            ++w.count;
            return true;
        }
        refusedFirst = w.count++ == profileEditsPerMinute_;
    }
    if (refusedFirst) {
        system_->warn("UserUpdate :: profile changes refused for the rest of the minute "
                      "(client_id: {0}, limit: {1} a minute)",
                      userId, profileEditsPerMinute_);
    }
    return false;
}

void Directory::UserUpdate(const Session& session, const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    if (!session) return;
    if (cmd.action == Action::Register && !hooks_.Settings().allowRegisterOnClient) {
        return Answer(session, cmd.action, Result::RegistrationDisabled, -1);
    }
    const Client entry = clients_.GetClient(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (entry.id == -1) return;
    Common::LogFromSource(
        RefusalLog(), LogSource(session.get()), *system_, spdlog::level::info,
        "UserUpdate :: request received (client_id: {0}, action: {1}, name: {2}, login: {3})",
        entry.id, static_cast<int32_t>(cmd.action), Common::EscapeForLog(cmd.name),
        Common::EscapeForLog(cmd.login));
    if (std::string why = FieldRules::UserRefusal(TextsOf(cmd)); !why.empty()) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *system_,
                              spdlog::level::warn,
                              "UserUpdate :: field refused (client_id: {0}, reason: {1})",
                              entry.id, why);
        return Answer(session, cmd.action, Result::TooLarge, -1, why);
    }
    const bool loginChange = !cmd.login.empty() && cmd.login != entry.login;
    // A new account needs a login of its own; a change of one's login needs a free one.
    if ((cmd.action == Action::Register &&
         (cmd.login.empty() || users_.IsLoginExists(cmd.login))) ||
        (cmd.action == Action::ChangeMeta && loginChange && users_.IsLoginExists(cmd.login))) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
                              "UserUpdate :: duplicate login rejected (client_id: {0}, login: {1})",
                              entry.id, Common::EscapeForLog(cmd.login));
        return Answer(session, cmd.action, Result::LoginExists, -1);
    }
    if (cmd.action != Action::Register && cmd.action != Action::ChangeMeta) {
        return Answer(session, cmd.action, Result::Success, cmd.id);
    }
    // Every session is sent the edited user's record, avatar and all: its size and how often
    // one user may send it are bounded.
    if (cmd.action == Action::ChangeMeta) {
        if (std::string why = cmd.has_avatar ? FieldRules::AvatarRefusal(cmd.avatar) : "";
            !why.empty()) {
            Common::LogFromSource(RefusalLog(), LogSource(session.get()), *system_,
                                  spdlog::level::warn,
                                  "UserUpdate :: avatar too large (client_id: {0}, bytes: {1})",
                                  entry.id, cmd.avatar.size());
            return Answer(session, cmd.action, Result::TooLarge, -1, why);
        }
        if (!TakeProfileEdit(entry.id)) {
            return Answer(session, cmd.action, Result::Busy, -1, "Too many profile changes");
        }
    }
    auto task = [this, session, entry, cmd] { FinishUserUpdate(session, entry, cmd); };
    if (!PostPasswordRequest(std::move(task))) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *error_, spdlog::level::warn,
                              "UserUpdate :: Password queue full, request refused (client_id: {0})",
                              entry.id);
        Answer(session, cmd.action, Result::Busy, -1);
    }
}

void Directory::FinishUserUpdate(const Session& session, const Client& entry,
                                 const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    if (cmd.action == Action::Register) {
        if (CreateUser({}, cmd.name, cmd.login, cmd.password, 0, 0, true, false, false, "") <= 0) {
            return Answer(session, cmd.action, Result::NotStored, -1, kNotStored);
        }
        return Answer(session, cmd.action, Result::Success, cmd.id);
    }
    Common::LogFromSource(
        RefusalLog(), LogSource(session.get()), *system_, spdlog::level::info,
        "UserUpdate :: ChangeMeta received (client_id: {0}, name: {1}, login: {2}, "
        "password_changed: {3}, avatar_bytes: {4}, has_position: {5}, has_phone: {6}, "
        "has_email: {7}, has_bio: {8}, has_birth_date: {9}, has_gender: {10}, "
        "has_digital_footprint: {11})",
        entry.id, Common::EscapeForLog(cmd.name), Common::EscapeForLog(cmd.login),
        !cmd.password.empty(), cmd.avatar.size(), cmd.has_position, cmd.has_phone, cmd.has_email,
        cmd.has_bio, cmd.has_birth_date, cmd.has_gender, cmd.has_digital_footprint);
    // The credentials themselves change only with the current password.
    const bool loginChange = !cmd.login.empty() && cmd.login != entry.login;
    if (!cmd.password.empty() || loginChange) {
        // The current password is guessed as a logon's is: it is checked only while the address
        // may still guess, and a wrong one counts toward the address's ban.
        AddressAttempt attempt(bans_, session->client_ip(), kBanType);
        if (!attempt.Begin()) {
            Common::LogFromSource(
                RefusalLog(), LogSource(session.get()), *system_, spdlog::level::warn,
                "UserUpdate :: address banned, current password not checked (client_id: {0}, "
                "client_ip: {1})",
                entry.id, attempt.ip());
            return Answer(session, cmd.action, Result::Busy, -1);
        }
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        const auto stored = db::scalar<std::string>(
            conn, "select password from clients where id = ? and deleted is null", entry.id);
        if (!stored.has_value() || !Auth::VerifyPassword(*stored, cmd.current_password)) {
            // A database that could not be read is no verdict on the password.
            attempt.End(static_cast<bool>(stored));
            system_->warn("UserUpdate :: current password did not match (client_id: {0})",
                          entry.id);
            return Answer(session, cmd.action, Result::WrongPassword, -1);
        }
    }
    UserEdit e;
    e.id = entry.id;
    e.name = cmd.name;
    e.login = cmd.login;
    e.password = cmd.password;
    // A self-edit keeps the external id and the memberships as they are.
    auto given = [](bool has, const std::string& text) {
        return has ? std::optional<std::string>(text) : std::nullopt;
    };
    e.profile.avatar = given(cmd.has_avatar, cmd.avatar);
    e.profile.position = given(cmd.has_position, cmd.position);
    e.profile.phone = given(cmd.has_phone, cmd.phone);
    e.profile.email = given(cmd.has_email, cmd.email);
    e.profile.bio = given(cmd.has_bio, cmd.bio);
    e.profile.birth_date = given(cmd.has_birth_date, cmd.birth_date);
    e.profile.gender = given(cmd.has_gender, cmd.gender);
    e.profile.digital_footprint = given(cmd.has_digital_footprint, cmd.digital_footprint);
    e.keep = session;
    // A change that was not written is told as such; nothing was sent to anyone.
    if (const EditResult saved = ApplyUserEdit(e); saved != EditResult::Stored) {
        system_->warn("UserUpdate :: ChangeMeta not stored (client_id: {0}, result: {1})",
                      entry.id, static_cast<int>(saved));
        return Answer(session, cmd.action, Result::NotStored, -1, kNotStored);
    }
    system_->info("UserUpdate :: ChangeMeta applied (client_id: {0})", entry.id);
    Proto::USER_UPDATE_RESPONSE::Command answer(cmd.action, Result::Success, cmd.id, {});
    if (!cmd.password.empty() && tokenIssuer_) {
        // The tokens this session held ended with the old password; it goes on with new ones,
        // and its channels to come present the new access token.
        IssuedTokens fresh = tokenIssuer_(users_.GetClient(entry.id));
        if (!fresh.access.empty()) {
            clients_.SetAccessToken(session, fresh.access, fresh.accessIssuedAt);
        }
        answer.access_token = std::move(fresh.access);
        answer.refresh_token = std::move(fresh.refresh);
    }
    session->write(answer.Serialize());
}

}  // namespace Processor
