// Single sign-on: GSSAPI (Kerberos) negotiation over "sso_negotiate_request" frames.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "auth/ServerCtx.h"
#include "common/LogText.h"
#include "common/Settings.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/logon/PendingLogons.h"
#include "processor/logon/SSPIManager.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectResponse.h"
#include "proto/CmdSsoNegotiate.h"

namespace Processor {

namespace {

using Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus;

void AnswerSSO(const Logon::Session& session, SSOStatus status, std::string_view token,
               std::string_view user, std::string_view error, uint32_t code) {
    session->write(
        Proto::SSO_NEGOTIATE_RESPONSE::Command(status, token, user, error, code).Serialize());
}

// Negotiations the store holds at once (settings SsoNegotiations and SsoNegotiationsPerAddress,
// at least 1 each): at the defaults, 1024 and 16, 64 addresses at their share fill the total.
SSPIManager::Bounds SSONegotiationBounds() {
    const auto atLeastOne = [](int configured) {
        return static_cast<size_t>(std::max(configured, 1));
    };
    return {atLeastOne(Common::Read(Common::Settings::kSsoNegotiations)),
            atLeastOne(Common::Read(Common::Settings::kSsoNegotiationsPerAddress))};
}

}  // namespace

void Logon::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) {
    if (!session) return;
    // A session logged on already stays what it is: its sign-on is refused before anything of it
    // is kept, and a principal it names is never registered.
    if (RefuseSignOnOfLoggedOn(session)) return;
    if (!sspi_->Add(session, SSONegotiationBounds())) {
        // Negotiations under way from the address (or everyone's, none of which may give way)
        // take what the store may hold: this logon is refused as others over their bound are.
        const std::string ip = session->client_ip();
        Common::LogFromSource(
            Common::SourceLogThrottle::Shared(), LogSource(session.get()), *error_,
            spdlog::level::warn,
            "SSO Negotiate :: Too many negotiations under way (of the address: {0}, in all: {1}, "
            "client_socket: {2}:{3})",
            sspi_->SizeOf(ip), sspi_->Size(), ip, session->client_port());
        session->write(
            Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError)
                .Serialize());
        return;
    }
    // The step owns the handles from here: whatever ends it releases them with ctx.
    Auth::ServerCtx ctx = sspi_->Get(session);

    std::string outToken, principal, error;
    bool cont = false;
    uint32_t code = 0;
    if (!Auth::ServerStep(ctx, cmd.in_token_b64, outToken, cont, principal, error, code)) {
        sspi_->Delete(session);
        AnswerSSO(session, SSOStatus::Error, "", "", error, code);
        Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()),
                              *error_, spdlog::level::err,
                              "SSO Negotiate error : {}, err code: {:#x}", error, code);
        return;
    }
    system_->trace("SSO Negotiate response, cont: {}, token: {}", cont,
                   outToken.empty() ? "" : "<present>");
    if (cont) {
        // An acceptor that knows its initiator has seen a mechanism token; one that does not (an
        // offer that names a mechanism and carries none) may give way to other negotiations.
        std::string initiator, unnamed;
        const bool progressed = Auth::ServerQueryUser(ctx, initiator, unnamed);
        // A session that ended during the step, or whose negotiation gave way, has no entry
        // left to keep the context: it goes with ctx.
        if (!sspi_->Update(session, std::move(ctx), progressed)) return;
        AnswerSSO(session, SSOStatus::Continue, outToken, "", "", 0);
        return;
    }

    SSOEstablished(session, std::move(ctx), outToken, principal);
}

void Logon::SSOEstablished(const Session& session, Auth::ServerCtx&& established,
                           std::string_view outToken, std::string_view principal) {
    Auth::ServerCtx ctx = std::move(established);
    std::string login, simple, nameError;
    const bool named = Auth::GetUserSidFromContext(ctx, login, nameError);
    sspi_->Delete(session);
    ctx.Reset();
    // A principal whose name cannot be read is refused rather than logged on as "".
    if (!named) {
        AnswerSSO(session, SSOStatus::Error, "", "", nameError, 0);
        Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()),
                              *error_, spdlog::level::err,
                              "SSO Negotiate error : {}, err code: {:#x}", nameError, 0);
        return;
    }
    Auth::ExtractSimpleUser(login, simple, nameError);  // an empty simple name is allowed
    // A principal new to the server becomes a user under the bounds every path keeps. Its name
    // is its login: one that no login may be is refused, never shortened, which could make it
    // another principal's. Its short name is only shown, and is cut to what a name may be.
    const bool known = users_.GetClient(std::string_view(login)).id != -1;
    if (std::string why = known ? "" : FieldRules::TagRefusal("User login", login); !why.empty()) {
        AnswerSSO(session, SSOStatus::Error, "", "", why, 0);
        Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()),
                              *error_, spdlog::level::warn,
                              "SSO Negotiate :: principal not registered ({0}, sid: {1})", why,
                              Common::EscapeForLog(login));
        return;
    }
    // A logon of another kind that ended while the ticket was checked wins: nothing is stored.
    if (RefuseSignOnOfLoggedOn(session)) return;
    AnswerSSO(session, SSOStatus::Ok, outToken, principal, "", 0);
    system_->info("SSO Negotiate OK, user: {}, sid: {}, simple: {}", principal, login, simple);
    if (!known) hooks_.RegisterSSOUser(login, FieldRules::FitName(simple));
    LogonSSOUser(session, login);
}

bool Logon::RefuseSignOnOfLoggedOn(const Session& session) {
    if (!pendingLogons_->Contains(session.get()) && clients_.GetClient(session).id == -1) {
        return false;
    }
    Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()), *error_,
                          spdlog::level::warn,
                          "SSO Negotiate :: Session already logged on (client_socket: {0}:{1})",
                          session->client_ip(), session->client_port());
    session->write(
        Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError).Serialize());
    return true;
}

void Logon::LogonSSOUser(Session session, std::string_view login) {
    Client user = users_.GetClient(login);
    if (user.id == -1) {
        error_->info("LogonSSOUser :: Inconsistency error (sid: {0}, client_socket: {1}:{2})",
                     login, session->client_ip(), session->client_port());
        session->write(
            Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError)
                .Serialize());
        return;
    }
    LogonClient(session, user, "", {}, true, "");
}

}  // namespace Processor
