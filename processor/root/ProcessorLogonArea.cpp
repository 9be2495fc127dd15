// The core's logon operations: each goes to the logon area (Logon).
#include "processor/logon/Logon.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// The operation is named Connect in the logon area. The session was taken by value and is moved
// on, so do not use it after this call; work that needs it must come first.
void Processor::Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) {
    parts_->LogonArea().Connect(std::move(session), cmd);
}

void Processor::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) {
    parts_->LogonArea().SSONegotiate(std::move(session), cmd);
}

// The hard flag is passed through untouched, so what it changes is decided in the logon area
// alone.
void Processor::Logout(Session session, bool hard) {
    parts_->LogonArea().Logout(std::move(session), hard);
}

// Belongs to logon and not to the parser that found the bad input. The bool comes from the area,
// so the caller should act on it, not discard it.
bool Processor::ReportMalformedInput(Session session) {
    return parts_->LogonArea().ReportMalformedInput(std::move(session));
}

void Processor::RedirectUser(std::string_view login, std::string_view address) {
    parts_->LogonArea().RedirectUser(login, address);
}

// Only asks; CountFailedSecret below is the call that reports a failure. Both must be given the
// same form of address and the same entry for the count and the check to concern the same caller.
bool Processor::IsAddressBanned(std::string_view address, Security::InterfaceType entry) const {
    return parts_->LogonArea().IsAddressBanned(address, entry);
}

void Processor::CountFailedSecret(std::string_view address, Security::InterfaceType entry) {
    parts_->LogonArea().CountFailedSecret(address, entry);
}

bool Processor::IsIssuedAccessToken(std::string_view token) const {
    return parts_->LogonArea().IsIssuedAccessToken(token);
}

// Beyond the yes or no of IsIssuedAccessToken, this takes a scope and hands back the client id and
// grants through the references.
bool Processor::GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                       std::string_view scope) const {
    return parts_->LogonArea().GetAccessTokenIdentity(token, clientId, grants, scope);
}

std::string Processor::RefreshAccessToken(std::string_view refreshToken, int* status) {
    return parts_->LogonArea().RefreshAccessToken(refreshToken, status);
}

std::string Processor::LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                         int* status) {
    return parts_->LogonArea().LogoutAccessToken(accessToken, body, status);
}

bool Processor::IssueServiceAccessToken(std::string_view account, std::string& token,
                                        std::string& error) const {
    return parts_->LogonArea().IssueServiceAccessToken(account, token, error);
}

// Unlike IssueServiceAccessToken, the caller chooses the client id and the scopes.
bool Processor::IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                                 const std::vector<std::string>& scopes,
                                                 std::string& token, std::string& error) const {
    return parts_->LogonArea().IssueServiceAccessTokenForClient(clientId, account, scopes, token,
                                                                error);
}

}  // namespace Processor
