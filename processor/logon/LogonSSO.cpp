// Single sign-on: GSSAPI (Kerberos) negotiation over "sso_negotiate_request" frames.
#include <spdlog/spdlog.h>

#include "auth/ServerCtx.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/logon/SSPIManager.h"
#include "processor/registry/Client.h"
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

}  // namespace

void Logon::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) {
    if (!session) return;
    if (!sspi_->Exists(session)) sspi_->Add(session);
    Auth::ServerCtx ctx = sspi_->Get(session);

    std::string outToken, principal, error;
    bool cont = false;
    uint32_t code = 0;
    if (!Auth::ServerStep(ctx, cmd.in_token_b64, outToken, cont, principal, error, code)) {
        sspi_->Update(session, ctx);  // the half-made context is released with the entry
        sspi_->Delete(session);
        AnswerSSO(session, SSOStatus::Error, "", "", error, code);
        error_->error("SSO Negotiate error : {}, err code: {:#x}", error, code);
        return;
    }
    system_->trace("SSO Negotiate response, cont: {}, token: {}", cont,
                   outToken.empty() ? "" : "<present>");
    if (cont) {
        sspi_->Update(session, ctx);
        AnswerSSO(session, SSOStatus::Continue, outToken, "", "", 0);
        return;
    }

    std::string login, simple, nameError;
    const bool named = Auth::GetUserSidFromContext(ctx, login, nameError);
    sspi_->Update(session, ctx);
    sspi_->Delete(session);
    // A principal whose name cannot be read is refused rather than logged on as "".
    if (!named) {
        AnswerSSO(session, SSOStatus::Error, "", "", nameError, 0);
        error_->error("SSO Negotiate error : {}, err code: {:#x}", nameError, 0);
        return;
    }
    Auth::ExtractSimpleUser(login, simple, nameError);  // an empty simple name is allowed
    AnswerSSO(session, SSOStatus::Ok, outToken, principal, "", 0);
    system_->info("SSO Negotiate OK, user: {}, sid: {}, simple: {}", principal, login, simple);
    if (users_.GetClient(std::string_view(login)).id == -1) hooks_.RegisterSSOUser(login, simple);
    LogonSSOUser(session, login);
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
