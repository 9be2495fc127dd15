// The core's logon operations: each goes to the logon area (Logon).
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/logon/Logon.h"

namespace Processor {

// The session is taken by value and moved on, so this layer keeps no reference of its own while
// the logon runs.
void Processor::Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) {
    parts_->logon->Connect(std::move(session), cmd);
}

void Processor::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) {
    parts_->logon->SSONegotiate(std::move(session), cmd);
}

void Processor::Logout(Session session, bool hard) {
    parts_->logon->Logout(std::move(session), hard);
}

bool Processor::ReportMalformedInput(Session session) {
    return parts_->logon->ReportMalformedInput(std::move(session));
}

// Both views are passed on without a copy, so the caller's text must live until the call returns.
void Processor::RedirectUser(std::string_view login, std::string_view address) {
    parts_->logon->RedirectUser(login, address);
}

bool Processor::IsAddressBanned(std::string_view address, Security::InterfaceType entry) const {
    return parts_->logon->IsAddressBanned(address, entry);
}

void Processor::CountFailedSecret(std::string_view address, Security::InterfaceType entry) {
    parts_->logon->CountFailedSecret(address, entry);
}

// Answers only whether the token was made here; it may have expired or been revoked. Use
// GetAccessTokenIdentity to decide on access.
bool Processor::IsIssuedAccessToken(std::string_view token) const {
    return parts_->logon->IsIssuedAccessToken(token);
}

// On false, clientId is -1 and grants is 0. False also covers a check that could not run because
// the database could not be read.
bool Processor::GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                       std::string_view scope) const {
    return parts_->logon->GetAccessTokenIdentity(token, clientId, grants, scope);
}

// status is handed on as it comes: this layer neither writes it nor tests it for null.
std::string Processor::RefreshAccessToken(std::string_view refreshToken, int* status) {
    return parts_->logon->RefreshAccessToken(refreshToken, status);
}

std::string Processor::LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                         int* status) {
    return parts_->logon->LogoutAccessToken(accessToken, body, status);
}

// token and error are filled by the logon area alone; nothing is cleared here before the call.
bool Processor::IssueServiceAccessToken(std::string_view account, std::string& token,
                                        std::string& error) const {
    return parts_->logon->IssueServiceAccessToken(account, token, error);
}

bool Processor::IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                                 const std::vector<std::string>& scopes,
                                                 std::string& token, std::string& error) const {
    return parts_->logon->IssueServiceAccessTokenForClient(clientId, account, scopes, token, error);
}

}  // namespace Processor
