// The core's side of the logon area: its operations forward to Logon, and LogonCalls answers
// what Logon asks of the rest of the core.
#include "processor/Processor.h"
#include "processor/directory/Directory.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/registry/Client.h"

namespace Processor {

struct Processor::LogonCalls final : LogonHooks {
    explicit LogonCalls(Processor& core) : core(core) {}

    std::vector<Proto::Group> UserGroups(int64_t userId) override {
        return core.directory_->LoadMemberGroups(userId);
    }
    void SendChangeContactState(int64_t userId, bool online) override {
        core.SendChangeContactState(userId, online);
    }
    void RegisterSSOUser(std::string_view login, std::string_view name) override {
        core.CreateUser({}, name, login, "", 0, 0, true, false, false, login);
    }
    void DisconnectFromConference(const Session& session) override {
        core.DisconnectFromConference(session);
    }
    void FinishCallStats(const Session& session) override { core.FinishCallStats(session); }
    void CanClose(const Session& session) override { core.CanClose(session); }
    AnswerSettings GetAnswerSettings() override {
        const Settings settings = core.GetSettings();
        return {settings.companyName, settings.maxOutputBitrate};
    }
    void SendChatMuteList(const Session& session) override { core.SendChatMuteList(session); }
    void SendGroupList(const Session& session) override { core.GroupList(session); }
    void SendContactList(const Session& session,
                         const std::unordered_map<int64_t, std::string>& avatarHashes) override {
        core.directory_->SendContactList(session, avatarHashes);
    }
    void SendConferenceList(const Session& session) override { core.ConferencesList(session); }

    Processor& core;
};

void Processor::MakeLogon() {
    logonCalls_ = std::make_unique<LogonCalls>(*this);
    logon_ = std::make_unique<::Processor::Logon>(
        *clients_, *conferences_, *users_, *messages_, *webrtcServer_, *media_, *fail2Ban_,
        *passwordChecks_, *passwordCheckShares_, mainDbPath_, historyDbPath_, downgradeClients_,
        *logonCalls_, system_, error_);
}

void Processor::Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) {
    logon_->Connect(std::move(session), cmd);
}

void Processor::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) {
    logon_->SSONegotiate(std::move(session), cmd);
}

void Processor::Logout(Session session, bool hard) { logon_->Logout(std::move(session), hard); }

void Processor::CleanupExpiredStaleCommandSessions() {
    logon_->CleanupExpiredStaleCommandSessions();
}

bool Processor::ReportMalformedInput(Session session) {
    return logon_->ReportMalformedInput(std::move(session));
}

void Processor::RedirectUser(std::string_view login, std::string_view address) {
    logon_->RedirectUser(login, address);
}

bool Processor::IsAddressBanned(std::string_view address, Security::InterfaceType entry) const {
    return logon_->IsAddressBanned(address, entry);
}

void Processor::CountFailedSecret(std::string_view address, Security::InterfaceType entry) {
    logon_->CountFailedSecret(address, entry);
}

bool Processor::IsIssuedAccessToken(std::string_view token) const {
    return logon_->IsIssuedAccessToken(token);
}

bool Processor::GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                       std::string_view scope) const {
    return logon_->GetAccessTokenIdentity(token, clientId, grants, scope);
}

std::string Processor::RefreshAccessToken(std::string_view refreshToken, int* status) {
    return logon_->RefreshAccessToken(refreshToken, status);
}

std::string Processor::LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                         int* status) {
    return logon_->LogoutAccessToken(accessToken, body, status);
}

bool Processor::IssueServiceAccessToken(std::string_view account, std::string& token,
                                        std::string& error) const {
    return logon_->IssueServiceAccessToken(account, token, error);
}

bool Processor::IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                                 const std::vector<std::string>& scopes,
                                                 std::string& token, std::string& error) const {
    return logon_->IssueServiceAccessTokenForClient(clientId, account, scopes, token, error);
}

}  // namespace Processor
