#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "processor/registry/UserGrant.h"

namespace Integration {
class IntegrationManager;
}

namespace Processor {

class IProcessor;
struct APIBodyRule;
class ICanJobs;
class ClientContainer;
class UserList;
class IMManager;

// The administration REST API behind "/api/v1.0" ("v1" too). Owned by the core, which it must
// not outlive; it keeps references to the core and its managers and no state of its own, so
// Handle runs on any number of I/O threads at once without a lock. Every request computes the
// caller's grants anew through the core.
class API {
public:
    // The request verb as Boost.Beast numbers it (GET 2, HEAD 3, POST 4, PUT 5, PATCH 29).
    using Method = int;
    // 1 when the path's first segment names a supported version, else 0.
    using Version = int;
    static constexpr Method kGet = 2;
    static constexpr Method kPost = 4;
    // Grant bits 20 (platform owner) and 21 (platform administrator).
    static constexpr uint32_t kAdminMask = kGrantAdministrators;

    API(IProcessor& processor, ICanJobs& canJobs, ClientContainer& clients, UserList& users,
        IMManager& messages, Integration::IntegrationManager& integration)
        : processor_(processor),
          canJobs_(canJobs),
          clients_(clients),
          users_(users),
          messages_(messages),
          integration_(integration) {}
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // One request: `path` is the target after the first "api/" with the version segment and the
    // query string; `status` comes preset (200) and is written only when the reply is another
    // code; `peer` is the caller's address, whose refused secrets (the set-up secret, a reset
    // link, a partner's credentials) count toward its ban. Returns the reply body. Never throws
    // for any input: a body member of the wrong type answers 400, a failing handler 500.
    std::string Handle(std::string_view token, Method method, Version version,
                       std::string_view path, std::string_view body, int* status,
                       std::string_view peer = {});

    // Whether and how Handle reads the body of this request (see IProcessor::APITakesBody).
    // Counts and logs nothing.
    APIBodyRule TakesBody(std::string_view token, Method method, Version version,
                          std::string_view path) const;

    // The caller's user grant word (0 without a valid token) and user id (-1 without one), for
    // the scope "api".
    uint32_t GetTokenGrants(std::string_view token) const;
    int64_t GetTokenOwner(std::string_view token) const;

    // Single calls of the core operations of the same meaning.
    std::string GetServerInfo(bool full);
    std::string GetAdminServerSettings();
    std::string GetAdminCan();
    std::string SubmitAdminCanJob(std::string_view body, int* status);
    std::string CancelAdminCanJob(std::string_view body, int* status);
    std::string RefreshAccessToken(std::string_view body, int* status);
    std::string LogoutAccessToken(std::string_view token, std::string_view body, int* status);

    // Handlers with a reply of their own around the core's result.
    std::string SaveAdminServerSettings(std::string_view body, int* status);
    std::string GetRecordingsArchive(std::string_view token, int* status);
    // Sends the relay test mail to the body's "email" at once; 502 with the relay's answer.
    std::string SendTestMail(std::string_view body, int* status);
    // The access policy document for the caller holding token, whose grant word is grants.
    std::string GetAccessPolicy(std::string_view token, uint32_t grants) const;

    // --- Users, groups and the directory. `caller` is the grant word of the administrator the
    // router admitted: only owners change owner rights (bits 20-25) or owner accounts, and the
    // last live owner stays.
    std::string GetAdminUsers();
    std::string SaveAdminUser(uint32_t caller, std::string_view body, int* status);
    std::string DeleteAdminUser(uint32_t caller, std::string_view body, int* status);
    std::string GetAdminGroups();
    std::string SaveAdminGroup(std::string_view body, int* status);
    std::string DeleteAdminGroup(std::string_view body, int* status);
    std::string CreateGroup(std::string_view body, int* status);
    std::string EditGroup(std::string_view body, int* status);
    std::string DeleteGroup(std::string_view body, int* status);
    std::string CreateUser(uint32_t caller, std::string_view body, int* status);
    std::string EditUser(uint32_t caller, std::string_view body, int* status);
    std::string DeleteUser(uint32_t caller, std::string_view body, int* status);
    std::string RedirectUser(std::string_view body, int* status);
    std::string RegisterUser(std::string_view body, int* status);
    std::string SendMessage(std::string_view token, std::string_view body, int* status);
    std::string GetUserList();
    // The live subtree below `parent` (0: the whole tree), private contact groups left out.
    std::string GetGroupList(int64_t parent);
    // The first owner of a fresh server, made by whoever holds the set-up secret; a wrong
    // secret counts toward the ban of `peer`.
    std::string SetupOwner(std::string_view body, int* status, std::string_view peer = {});

    // --- Conferences. Ids are the stored ones; a conference that is not stored answers 404.
    // `conferenceId` 1 or more restricts the listing to that conference; `summary` gives
    // counts in place of member, schedule and live-client lists.
    std::string GetAdminConferences(bool summary, int64_t conferenceId);
    std::string SaveAdminConference(std::string_view body, int* status);
    std::string SaveAdminConferenceMembers(std::string_view body, int* status);
    std::string DeleteAdminConference(std::string_view body, int* status);
    std::string ShutdownAdminConference(std::string_view body, int* status);
    std::string KickAdminConferenceMember(std::string_view body, int* status);

    // --- The console's snapshot of the whole server, and a participant's review.
    std::string GetAdminDashboard();
    std::string SubmitConferenceReview(std::string_view token, std::string_view body,
                                       int* status);

    // --- Mail sent on a user's behalf, and password recovery by mail. Limited per recipient
    // and per sender (429).
    std::string SendMailInvite(std::string_view token, std::string_view body, int* status);
    std::string RequestPasswordReset(std::string_view body, int* status);
    // A link this server never issued counts toward the ban of `peer`.
    std::string ConfirmPasswordReset(std::string_view body, int* status,
                                     std::string_view peer = {});

    // --- Transcription of a conference's audio by a worker node, for its founder, its
    // moderators and administrators.
    std::string StartConferenceTranscriber(std::string_view token, std::string_view body,
                                           int* status);
    std::string StopConferenceTranscriber(std::string_view token, std::string_view body,
                                          int* status);

    struct Request;
    struct Route;

private:
    std::string Dispatch(const Route& route, const Request& request);
    // The transcriber routes' shared checks: identity, body, conference, right over it. Empty
    // when the request may go on, else the refusal (status set).
    struct TranscriberRequest;
    std::string CheckTranscriberRequest(std::string_view token, std::string_view body,
                                        int* status, TranscriberRequest& checked);
    std::string Answer(const Route& route, const Request& request);

    IProcessor& processor_;
    ICanJobs& canJobs_;  // the transcriber's jobs
    ClientContainer& clients_;
    UserList& users_;
    IMManager& messages_;
    Integration::IntegrationManager& integration_;
};

}  // namespace Processor
