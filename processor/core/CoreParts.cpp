#include "processor/core/CoreParts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/Config.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "integration/IntegrationManager.h"
#include "integration/WebhookDispatcher.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/OwnerSetup.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanServiceJobs.h"
#include "processor/can/RecordingIndex.h"
#include "processor/can/RecordingJobs.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/ConferenceStateMove.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/content/ContentService.h"
#include "processor/content/ObjectStoreSetup.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/core/CoreLinks.h"
#include "processor/core/CoreStartup.h"
#include "processor/core/DatabasePaths.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/core/ServerInfoDocument.h"
#include "processor/core/SettingsDocument.h"
#include "processor/core/VendorReports.h"
#include "processor/core/VendorService.h"
#include "processor/core/WorkTimer.h"
#include "processor/directory/CoreDirectoryHooks.h"
#include "processor/directory/Directory.h"
#include "processor/logon/ClientGrants.h"
#include "processor/logon/Logon.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/messaging/BlobManager.h"
#include "processor/messaging/ChatMutes.h"
#include "processor/messaging/HistoryDatabase.h"
#include "processor/messaging/IMManager.h"
#include "processor/messaging/MessageDelivery.h"
#include "processor/notify/MailSender.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/webrtc/WebRTCServer.h"
#include "processor/webrtc/WebRTCSignalling.h"
#include "security/Fail2Ban.h"
#include "storage/Store.h"

namespace Processor {

namespace {

// Checks still waiting when the core stops get this long to run; the rest are refused.
constexpr auto kPasswordCheckStopDeadline = std::chrono::seconds(2);

size_t PasswordCheckThreads() {
    // One check per hardware thread: a reconnect storm of password logons is bound by the
    // cores, not by the pool. A flood of guesses cannot hold them for long, since the queue is
    // bounded and every guess under way counts toward its address's ban.
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>(hardware, CoreParts::kPasswordCheckMaxThreads);
}

// A token's user and grants as the blob scope sees them, or false.
bool BlobIdentity(const Logon& logon, std::string_view token, int64_t& user, uint32_t& grants) {
    long id = -1;
    unsigned int g = 0;
    const bool ok = logon.GetAccessTokenIdentity(token, id, g, "blob");
    user = id;
    grants = g;
    return ok;
}

}  // namespace

CoreParts::CoreParts(IProcessor& core)
    : systemLog(Common::GetLogger(Common::kSystemLogger)),
      errorLog(Common::GetLogger(Common::kErrorLogger)),
      clients(std::make_unique<ClientContainer>()),
      conferences(std::make_unique<ConferenceContainer>()),
      users(std::make_unique<UserList>()),
      messages(std::make_unique<IMManager>(*clients, *conferences, *users)),
      blobs(std::make_unique<BlobManager>(*clients, *conferences, *users)),
      media(std::make_unique<Media>(Media::Parts{*clients, *conferences, *blobs,
                                                 [this] { return settings.Get().bindAddress; }})),
      can(std::make_unique<CanManager>()),
      mail(std::make_unique<MailSender>(systemLog, errorLog)),
      push(std::make_unique<PushNotificationSender>(systemLog, errorLog)),
      statistics(std::make_unique<ConferenceStatistics>(systemLog, errorLog)),
      integration(std::make_unique<Integration::IntegrationManager>(core, *can, *conferences,
                                                                    systemLog, errorLog)),
      api(std::make_unique<API>(core, *can, *clients, *users, *messages, *integration)),
      workTimer(std::make_unique<WorkTimer>(core, *clients, *conferences)),
      webrtcServer(std::make_unique<WebRTCServer>(can.get())),
      fail2Ban(std::make_unique<Security::Fail2Ban>()),
      store(std::make_unique<Storage::Store>(Storage::Config{"fs", ""})),
      passwordCheckShares(std::make_unique<PasswordCheckShares>(
          Logon::PasswordCheckQueueSize(), password_check_reserve(Logon::PasswordCheckQueueSize()),
          password_check_request_places(Logon::PasswordCheckQueueSize()))),
      passwordChecks(std::make_unique<Common::WorkQueue>("password-check", PasswordCheckThreads(),
                                                         passwordCheckShares->places())),
      vendor(std::make_unique<VendorService>(VendorService::FromSettings())) {
    MakeDirectory();
    storedContent = std::make_unique<StoredContentAccess>(content);
    MakeServerInfo();
    // The override counts when set at all, even empty or "0".
    downgradeClients = Common::GetEnv(Common::Settings::kDowngradeClients.env).has_value() ||
                       Common::Read(Common::Settings::kDowngradeClients);
    MakeLogon();
    MakeDelivery();
    MakeWorkerNodeJobs();
    workTimer->SetStaleCleanup([this] { logon->CleanupExpiredStaleCommandSessions(); });
    MakeConferences();
    workTimer->SetContentJobs([this] { storedContent->RemoveExpiredUploads(); });
    MakeRecordingIndex();
}

CoreParts::~CoreParts() {
    // Every part owning a thread stops here, in this order, while everything its threads may
    // touch still exists; nothing is left to the order of declaration.
    // Queued password logons end (or are refused) while everything they touch still exists.
    passwordChecks->Stop(std::chrono::steady_clock::now() + kPasswordCheckStopDeadline);
    // The periodic thread calls into the core; it stops before anything it may use goes.
    workTimer->Stop();
    // A list refresh reads the registries; it ends before they go.
    conferenceArea->Stop();
    // The media bridge and its peer layer, then the media bindings' receive threads and the
    // relays they feed.
    webrtcServer.reset();
    media->Stop();
    // The webhook senders, the push and the mail workers.
    integration->Webhooks().Stop();
    push.reset();
    mail.reset();
    Reports().SendUninstalledWhenRemoved();
    // The vendor's worker last: it sends the removal notice queued above.
    vendor.reset();
    // No file of the core stays open once it is gone: the connections kept for reuse are
    // closed (those of threads still ending are closed when they are given back).
    db::close_reused_connections();
}

bool CoreParts::Start() {
    const CoreStartup::DatabaseFiles files = CoreStartup::ResolveDatabaseFiles(*systemLog);
    mainDbPath = files.main;
    storageDbPath = files.storage;
    historyDbPath = files.history;
    recordsDbPath = files.records;
    statisticsDbPath = files.statistics;

    if (!OpenObjectStore(*store, GetInstallPath() + "storage", *systemLog, *errorLog)) {
        return false;
    }
    const bool bansEnabled = Common::Read(Common::Settings::kFail2Ban);
    if (!CoreStartup::MakeDatabaseFolders(files, bansEnabled, *errorLog)) return false;
    CoreStartup startup = Startup();
    if (!startup.CheckMainDatabase()) return false;
    if (!OpenStoredContent()) return false;
    storedContent->GarbageCollect();
    if (!EnsureHistoryDatabase(historyDbPath, *systemLog, *errorLog)) return false;
    messages->SetHistoryPath(historyDbPath);
    if (!recordings->Open(recordsDbPath, storageDbPath)) return false;
    if (!statistics->Open(statisticsDbPath)) return false;
    recordings->RepairStorageScopes();
    if (!startup.UpdateMainDatabase()) return false;
    // The session tokens' key is drawn on a fresh database and read here once; a failure is
    // logged, and the logons that need the key try again.
    logon->LoadSessionTokenKey();
    startup.FirstRunActions();
    LoadStart(startup);
    conferenceArea->SeparateConferenceIds();
    // A server without users waits for its first owner, made locally with a one-time secret.
    OwnerSetup::Prepare(mainDbPath, *systemLog, *errorLog);
    if (!integration->Start(mainDbPath)) return false;
    storedContent->Backfill();
    mail->Configure();
    push->Configure();

    systemLog->info("Fail2Ban configured (enabled: {0})", bansEnabled ? "Y" : "N");
    fail2Ban->Start(files.security, bansEnabled);

    workTimer->Start();
    return true;
}

bool CoreParts::TakeRestartRequest() {
    // Cheap read first; the exchange reports one request exactly once.
    return needRestart.load() && needRestart.exchange(false);
}

void CoreParts::LoadStart(CoreStartup& startup) {
    const CoreSettings::Values s = startup.LoadSettings(settings.Get());
    settings.Update([&s](CoreSettings::Values& values) { values = s; });
    startup.LoadRegistries(CoreStartup::RegistryParts{
        *conferences, *users,
        [this](int64_t client, int64_t id) {
            return conferenceArea->GetUsersConferenceGrants(client, id);
        },
        [this](int64_t client, int64_t id) {
            return conferenceArea->GetUsersConferenceOrder(client, id);
        },
        [this](int64_t user) { return directory->GetUserGroups(user); }});
    media->Translators().Init(s.translatorCount, s.translatorStartPort,
                              Common::Read(Common::Settings::kUseIPv6));
}

VendorReports CoreParts::Reports() {
    return VendorReports(
        {*vendor, mainDbPath, historyDbPath, kFirstTemporaryConferenceId, *systemLog, *errorLog});
}

CoreStartup CoreParts::Startup() {
    return CoreStartup(
        {mainDbPath,
         {*vendor, mainDbPath, historyDbPath, kFirstTemporaryConferenceId, *systemLog, *errorLog},
         systemLog,
         errorLog});
}

SettingsDocument CoreParts::SettingsDoc() {
    return SettingsDocument({settings, *vendor, mainDbPath, storageDbPath, needRestart,
                             [this](const ServerSettingsValues& v, bool relayChanged) {
                                 if (relayChanged) {
                                     media->Translators().Init(
                                         static_cast<uint16_t>(v.translators_count),
                                         static_cast<uint16_t>(v.first_av_port), v.use_ipv6);
                                 }
                                 mail->Configure();
                                 push->Configure();
                             },
                             *systemLog, *errorLog});
}

void CoreParts::MakeDirectory() {
    directoryLink = std::make_unique<CoreDirectoryHooks>(settings, &ClientGrantsOfUser);
    directory = std::make_unique<Directory>(
        *clients, *conferences, *users, mainDbPath,
        Directory::PasswordChecks{*passwordChecks, *passwordCheckShares, *fail2Ban}, *media,
        *directoryLink, systemLog, errorLog);
    // A user his contact list hides may still be answered once he has reached out.
    directory->SetAnswerCheck([this](int64_t to, int64_t from) {
        return messages->HasPrivateMessage(to, from) || conferenceArea->IsRinging(to, from);
    });
}

void CoreParts::MakeServerInfo() {
    serverInfo = std::make_unique<ServerInfoDocument>(ServerInfoDocument::Parts{
        settings, vendor,
        [this] {
            const WebRTCServer::Stats stats =
                webrtcServer ? webrtcServer->GetStats() : WebRTCServer::Stats{};
            return ServerInfoDocument::LiveCounts{media->Translators().GetCount(),
                                                  stats.peers,
                                                  stats.publishers,
                                                  stats.subscribers,
                                                  stats.audio_peers,
                                                  stats.video_peers,
                                                  stats.conferences};
        },
        [this] { return mail && mail->Enabled(); }});
}

void CoreParts::MakeLogon() {
    logonLink = std::make_unique<LogonLink>(*this);
    logon =
        std::make_unique<Logon>(*clients, *conferences, *users, *messages, *webrtcServer, *media,
                                *fail2Ban, *passwordChecks, *passwordCheckShares, mainDbPath,
                                historyDbPath, downgradeClients, *logonLink, systemLog, errorLog);
}

void CoreParts::MakeDelivery() {
    deliveryLink = std::make_unique<DeliveryLink>(*this);
    delivery = std::make_unique<MessageDelivery>(
        MessageDelivery::Parts{*clients, *conferences, *users, *messages, *push, mainDbPath,
                               historyDbPath, *deliveryLink});
}

void CoreParts::MakeWorkerNodeJobs() {
    serviceJobs = std::make_unique<CanServiceJobs>(CanServiceJobs::Parts{
        *can, *clients,
        [this](const std::string& account, std::string& token, std::string& error) {
            return logon->IssueServiceAccessToken(account, token, error);
        },
        [this](std::string_view tag) { return statistics->GetActiveSessionId(tag); },
        // Called only while clients are served: the index is made below, before any is.
        [this](std::string_view tag) { return recordings->FollowConference(tag); },
        [this](const IProcessor::Session& session, const nlohmann::json& request) {
            ChatMutes(*clients, mainDbPath).Update(session, request);
        }});
    webrtcSignalling = std::make_unique<WebRTCSignalling>(
        WebRTCSignalling::Parts{*clients, *conferences, *media, webrtcServer.get(), can.get()});
    // The callbacks hold a plain pointer: the worker-node manager dies before the parts it
    // calls.
    can->SetNodeRegisteredHandler(
        [this](std::string nodeId, std::string role, std::vector<std::string> capabilities) {
            webrtcSignalling->NotifyWSMClientsWebRTCRoutesAvailable(nodeId, role, capabilities);
        });
    // Links open only while the front end runs, which stops before the core goes.
    can->SetAddressBans(fail2Ban.get());
    can->SetJobPreparer([this](const std::string& jobType, nlohmann::json& payload, int* status) {
        return serviceJobs->PrepareJob(jobType, payload, status);
    });
}

void CoreParts::MakeConferences() {
    conferenceStateMove =
        std::make_unique<ConferenceStateMove>(std::vector<ConferenceStateMove::Step>{
            [this](std::string_view from, std::string_view to) {
                return MoveConferenceHistory(historyDbPath, from, to);
            },
            // The recordings before their objects: the start-up repair scopes every recording's
            // objects after its row, so a failure between the two is mended at the next start,
            // not undone.
            [this](std::string_view from, std::string_view to) {
                return !recordings || recordings->MoveConference(from, to);
            },
            [this](std::string_view from, std::string_view to) {
                return !content || content->MoveConferenceScopes(from, to);
            },
            [this](std::string_view from, std::string_view to) {
                return ChatMutes::MoveConference(mainDbPath, from, to);
            },
            // A partner room's row follows its conference's state, which its recordings' access
            // goes by once no conference holds the tag.
            [this](std::string_view from, std::string_view to) {
                return integration->MoveConference(from, to);
            },
            // Last: a run left open under the old tag is ended at the next start.
            [this](std::string_view from, std::string_view to) {
                return statistics->MoveOpenRun(from, to);
            }});
    conferenceLink = std::make_unique<ConferenceLink>(*this);
    conferenceArea = std::make_unique<Conferences>(Conferences::Parts{
        *clients, *conferences, *users, media->Translators(), *statistics, *integration, *push,
        *media, *conferenceLink, mainDbPath, historyDbPath});
    workTimer->SetConferenceJobs([this] { conferenceArea->RunScheduledJobs(); });
}

void CoreParts::MakeRecordingIndex() {
    // The index asks through the logons for an uploader: the worker-node manager and the token
    // check outlive it.
    auto uploaderOf = [this](const std::string& token) -> int64_t {
        int64_t user = -1;
        uint32_t grants = 0;
        return BlobIdentity(*logon, token, user, grants) ? user : -1;
    };
    recordings = std::make_unique<RecordingIndex>(
        [this, uploaderOf](const std::string& id) { return FindHeldJob(*can, id, uploaderOf); },
        conferences.get(), systemLog, errorLog);
    // A partner room's finished recording becomes its partner's webhook.
    recordings->SetReadyHandler([this](const RecordingIndex::Indexed& recording) {
        integration->RecordingReady(recording.artifact, recording.conference_id,
                                    recording.conference_tag);
    });
    can->SetJobEventObserver([this](std::string event) { recordings->IndexFromCanEvent(event); });
}

bool CoreParts::OpenStoredContent() {
    ContentService::Hooks hooks;
    hooks.identity = [this](std::string_view token, int64_t& user, uint32_t& grants) {
        return BlobIdentity(*logon, token, user, grants);
    };
    hooks.is_member = [this](std::string_view tag, int64_t user) {
        return conferences->IsConferenceMember(tag, user);
    };
    hooks.reads_recordings = [this](std::string_view tag, int64_t user) {
        return integration->CanAccessRecording(tag, user);
    };
    hooks.grants_of = [this](int64_t user) {
        const Client c = users->GetClient(user);
        return c.id == -1 ? 0u : c.grants;
    };
    hooks.limits = &StoredContentAccess::ReadLimits;
    content = std::make_unique<ContentService>(store.get(), storageDbPath, historyDbPath,
                                               std::move(hooks), systemLog, errorLog);
    return content->EnsureDatabase();
}

}  // namespace Processor
