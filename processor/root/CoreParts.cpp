#include "processor/root/CoreParts.h"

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
#include "processor/notify/PushSubscriptions.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/CoreLinks.h"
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
    : files_(CoreStartup::ResolveDatabaseFiles(*Common::GetLogger(Common::kSystemLogger))),
      systemLog_(Common::GetLogger(Common::kSystemLogger)),
      errorLog_(Common::GetLogger(Common::kErrorLogger)),
      clients_(std::make_unique<ClientContainer>()),
      conferences_(std::make_unique<ConferenceContainer>()),
      users_(std::make_unique<UserList>()),
      messages_(std::make_unique<IMManager>(*clients_, *conferences_, *users_)),
      blobs_(std::make_unique<BlobManager>(*clients_, *conferences_, *users_)),
      media_(std::make_unique<Media>(Media::Parts{*clients_, *conferences_, *blobs_,
                                                  [this] { return settings_.Get().bindAddress; }})),
      can_(std::make_unique<CanManager>()),
      mail_(std::make_unique<MailSender>(systemLog_, errorLog_)),
      push_(std::make_unique<PushNotificationSender>(systemLog_, errorLog_)),
      statistics_(std::make_unique<ConferenceStatistics>(systemLog_, errorLog_)),
      integration_(std::make_unique<Integration::IntegrationManager>(core, *can_, *conferences_,
                                                                     systemLog_, errorLog_)),
      api_(std::make_unique<API>(core, *can_, *clients_, *users_, *messages_, *integration_)),
      workTimer_(std::make_unique<WorkTimer>(core, *clients_, *conferences_)),
      webrtcServer_(std::make_unique<WebRTCServer>(can_.get())),
      fail2Ban_(std::make_unique<Security::Fail2Ban>()),
      store_(std::make_unique<Storage::Store>(Storage::Config{"fs", ""})),
      passwordCheckShares_(std::make_unique<PasswordCheckShares>(
          Logon::PasswordCheckQueueSize(), password_check_reserve(Logon::PasswordCheckQueueSize()),
          password_check_request_places(Logon::PasswordCheckQueueSize()))),
      passwordChecks_(std::make_unique<Common::WorkQueue>("password-check", PasswordCheckThreads(),
                                                          passwordCheckShares_->places())),
      // The override counts when set at all, even empty or "0".
      downgradeClients_(Common::GetEnv(Common::Settings::kDowngradeClients.env).has_value() ||
                        Common::Read(Common::Settings::kDowngradeClients)),
      vendor_(std::make_unique<VendorService>(VendorService::FromSettings())) {
    MakeDirectory();
    storedContent_ = std::make_unique<StoredContentAccess>(content_);
    MakeServerInfo();
    MakeLogon();
    MakeDelivery();
    MakeWorkerNodeJobs();
    workTimer_->SetStaleCleanup([this] { logon_->CleanupExpiredStaleCommandSessions(); });
    MakeConferences();
    workTimer_->SetContentJobs([this] { storedContent_->RemoveExpiredUploads(); });
    MakeRecordingIndex();
}

CoreParts::~CoreParts() {
    // Every part owning a thread stops here, in this order, while everything its threads may
    // touch still exists; nothing is left to the order of declaration.
    // Queued password logons end (or are refused) while everything they touch still exists.
    passwordChecks_->Stop(std::chrono::steady_clock::now() + kPasswordCheckStopDeadline);
    // The periodic thread calls into the core; it stops before anything it may use goes.
    workTimer_->Stop();
    // A list refresh reads the registries; it ends before they go.
    conferenceArea_->Stop();
    // The media bridge and its peer layer, then the media bindings' receive threads and the
    // relays they feed.
    webrtcServer_.reset();
    media_->Stop();
    // The webhook senders, the push and the mail workers.
    integration_->Webhooks().Stop();
    push_.reset();
    mail_.reset();
    Reports().SendUninstalledWhenRemoved();
    // The vendor's worker last: it sends the removal notice queued above.
    vendor_.reset();
    // No file of the core stays open once it is gone: the connections kept for reuse are
    // closed (those of threads still ending are closed when they are given back).
    db::close_reused_connections();
}

bool CoreParts::Start() {
    if (!OpenObjectStore(*store_, GetInstallPath() + "storage", *systemLog_, *errorLog_)) {
        return false;
    }
    const bool bansEnabled = Common::Read(Common::Settings::kFail2Ban);
    if (!CoreStartup::MakeDatabaseFolders(files_, bansEnabled, *errorLog_)) return false;
    CoreStartup startup = Startup();
    if (!startup.CheckMainDatabase()) return false;
    // The history first: the stored content's opening judges its chat objects by it, and by
    // whether it was made now.
    bool historyMade = false;
    if (!EnsureHistoryDatabase(files_.history, *systemLog_, *errorLog_, &historyMade)) {
        return false;
    }
    messages_->SetHistoryPath(files_.history);
    if (!OpenStoredContent(historyMade)) return false;
    if (!recordings_->Open(files_.records, files_.storage)) return false;
    if (!statistics_->Open(files_.statistics)) return false;
    recordings_->RepairStorageScopes();
    if (!startup.UpdateMainDatabase()) return false;
    // The session tokens' key is drawn on a fresh database and read here once; a failure is
    // logged, and the logons that need the key try again.
    logon_->LoadSessionTokenKey();
    startup.FirstRunActions();
    LoadStart(startup);
    conferenceArea_->SeparateConferenceIds();
    // A server without users waits for its first owner, made locally with a one-time secret.
    OwnerSetup::Prepare(files_.main, *systemLog_, *errorLog_);
    if (!integration_->Start(files_.main)) return false;
    storedContent_->Backfill();
    mail_->Configure();
    push_->Configure();

    systemLog_->info("Fail2Ban configured (enabled: {0})", bansEnabled ? "Y" : "N");
    fail2Ban_->Start(files_.security, bansEnabled);

    workTimer_->Start();
    return true;
}

bool CoreParts::TakeRestartRequest() {
    // Cheap read first; the exchange reports one request exactly once.
    return needRestart_.load() && needRestart_.exchange(false);
}

void CoreParts::LoadStart(CoreStartup& startup) {
    const CoreSettings::Values s = startup.LoadSettings(settings_.Get());
    settings_.Update([&s](CoreSettings::Values& values) { values = s; });
    startup.LoadRegistries(CoreStartup::RegistryParts{
        *conferences_, *users_,
        [this](int64_t client, int64_t id) {
            return conferenceArea_->GetUsersConferenceGrants(client, id);
        },
        [this](int64_t client, int64_t id) {
            return conferenceArea_->GetUsersConferenceOrder(client, id);
        },
        [this](int64_t user) { return directory_->GetUserGroups(user); }});
    media_->Translators().Init(s.translatorCount, s.translatorStartPort,
                               Common::Read(Common::Settings::kUseIPv6));
}

VendorReports CoreParts::Reports() {
    return VendorReports({*vendor_, files_.main, files_.history, kFirstTemporaryConferenceId,
                          *systemLog_, *errorLog_});
}

CoreStartup CoreParts::Startup() {
    return CoreStartup({files_.main,
                        {*vendor_, files_.main, files_.history, kFirstTemporaryConferenceId,
                         *systemLog_, *errorLog_},
                        systemLog_,
                        errorLog_});
}

SettingsDocument CoreParts::SettingsDoc() {
    return SettingsDocument({settings_, *vendor_, files_.main, files_.storage, needRestart_,
                             [this](const ServerSettingsValues& v, bool relayChanged) {
                                 if (relayChanged) {
                                     media_->Translators().Init(
                                         static_cast<uint16_t>(v.translators_count),
                                         static_cast<uint16_t>(v.first_av_port), v.use_ipv6);
                                 }
                                 mail_->Configure();
                                 push_->Configure();
                             },
                             *systemLog_, *errorLog_});
}

PushSubscriptions CoreParts::Subscriptions() { return PushSubscriptions(*clients_, files_.main); }

std::string CoreParts::StorageStats() {
    return ContentService::StatsOf(content_.get(), store_.get(), files_.storage, files_.history,
                                   systemLog_, errorLog_);
}

void CoreParts::MakeDirectory() {
    directoryLink_ = std::make_unique<CoreDirectoryHooks>(settings_, &ClientGrantsOfUser);
    directory_ = std::make_unique<Directory>(
        *clients_, *conferences_, *users_, files_.main,
        Directory::PasswordChecks{*passwordChecks_, *passwordCheckShares_, *fail2Ban_}, *media_,
        *directoryLink_, systemLog_, errorLog_);
    // A user his contact list hides may still be answered once he has reached out.
    directory_->SetAnswerCheck([this](int64_t to, int64_t from) {
        return messages_->HasPrivateMessage(to, from) || conferenceArea_->IsRinging(to, from);
    });
    directory_->SetTokenIssuer([this](const Client& user) {
        const Logon::IssuedAccess access = logon_->MakeSessionAccessToken(user);
        return Directory::IssuedTokens{access.token, logon_->IssueRefreshToken(user),
                                       access.issuedAt};
    });
    directory_->SetSessionEnder([this](const Directory::Session& s) { logon_->Logout(s, true); });
}

void CoreParts::MakeServerInfo() {
    serverInfo_ = std::make_unique<ServerInfoDocument>(ServerInfoDocument::Parts{
        settings_, vendor_,
        [this] {
            const WebRTCServer::Stats stats =
                webrtcServer_ ? webrtcServer_->GetStats() : WebRTCServer::Stats{};
            return ServerInfoDocument::LiveCounts{media_->Translators().GetCount(),
                                                  stats.peers,
                                                  stats.publishers,
                                                  stats.subscribers,
                                                  stats.audio_peers,
                                                  stats.video_peers,
                                                  stats.conferences};
        },
        [this] { return mail_ && mail_->Enabled(); }});
}

void CoreParts::MakeLogon() {
    clients_->SetMaxEntriesPerUser(Logon::SessionsPerUser());
    logonLink_ = std::make_unique<LogonLink>(*this);
    logon_ = std::make_unique<Logon>(*clients_, *conferences_, *users_, *messages_, *webrtcServer_,
                                     *media_, *fail2Ban_, *passwordChecks_, *passwordCheckShares_,
                                     files_.main, files_.history, downgradeClients_, *logonLink_,
                                     systemLog_, errorLog_);
}

void CoreParts::MakeDelivery() {
    deliveryLink_ = std::make_unique<DeliveryLink>(*this);
    delivery_ = std::make_unique<MessageDelivery>(
        MessageDelivery::Parts{*clients_, *conferences_, *users_, *messages_, *push_, files_.main,
                               files_.history, *deliveryLink_});
}

void CoreParts::MakeWorkerNodeJobs() {
    serviceJobs_ = std::make_unique<CanServiceJobs>(CanServiceJobs::Parts{
        *can_, *clients_,
        [this](const std::string& account, std::string& token, std::string& error) {
            return logon_->IssueServiceAccessToken(account, token, error);
        },
        [this](std::string_view tag) { return statistics_->GetActiveSessionId(tag); },
        // Called only while clients are served: the index is made below, before any is.
        [this](std::string_view tag) { return recordings_->FollowConference(tag); },
        [this](const IProcessor::Session& session, const nlohmann::json& request) {
            ChatMutes(*clients_, files_.main).Update(session, request);
        }});
    webrtcSignalling_ = std::make_unique<WebRTCSignalling>(WebRTCSignalling::Parts{
        *clients_, *conferences_, *media_, webrtcServer_.get(), can_.get()});
    // The callbacks hold a plain pointer: the worker-node manager dies before the parts it
    // calls.
    can_->SetNodeRegisteredHandler(
        [this](std::string nodeId, std::string role, std::vector<std::string> capabilities) {
            webrtcSignalling_->NotifyWSMClientsWebRTCRoutesAvailable(nodeId, role, capabilities);
        });
    // Links open only while the front end runs, which stops before the core goes.
    can_->SetAddressBans(fail2Ban_.get());
    can_->SetJobPreparer([this](const std::string& jobType, nlohmann::json& payload, int* status) {
        return serviceJobs_->PrepareJob(jobType, payload, status);
    });
}

void CoreParts::MakeConferences() {
    conferenceStateMove_ =
        std::make_unique<ConferenceStateMove>(std::vector<ConferenceStateMove::Step>{
            [this](std::string_view from, std::string_view to) {
                return MoveConferenceHistory(files_.history, from, to);
            },
            // The recordings before their objects: the start-up repair scopes every recording's
            // objects after its row, so a failure between the two is mended at the next start,
            // not undone.
            [this](std::string_view from, std::string_view to) {
                return !recordings_ || recordings_->MoveConference(from, to);
            },
            [this](std::string_view from, std::string_view to) {
                return !content_ || content_->MoveConferenceScopes(from, to);
            },
            [this](std::string_view from, std::string_view to) {
                return ChatMutes::MoveConference(files_.main, from, to);
            },
            // A partner room's row follows its conference's state, which its recordings' access
            // goes by once no conference holds the tag.
            [this](std::string_view from, std::string_view to) {
                return integration_->MoveConference(from, to);
            },
            // Last: a run left open under the old tag is ended at the next start.
            [this](std::string_view from, std::string_view to) {
                return statistics_->MoveOpenRun(from, to);
            }});
    conferenceLink_ = std::make_unique<ConferenceLink>(*this);
    conferenceArea_ = std::make_unique<Conferences>(Conferences::Parts{
        *clients_, *conferences_, *users_, media_->Translators(), *statistics_, *integration_,
        *push_, *media_, *conferenceLink_, files_.main, files_.history});
    workTimer_->SetConferenceJobs([this] { conferenceArea_->RunScheduledJobs(); });
}

void CoreParts::MakeRecordingIndex() {
    // The index asks through the logons for an uploader: the worker-node manager and the token
    // check outlive it.
    auto uploaderOf = [this](const std::string& token) -> int64_t {
        int64_t user = -1;
        uint32_t grants = 0;
        return BlobIdentity(*logon_, token, user, grants) ? user : -1;
    };
    recordings_ = std::make_unique<RecordingIndex>(
        [this, uploaderOf](const std::string& id) { return FindHeldJob(*can_, id, uploaderOf); },
        conferences_.get(), systemLog_, errorLog_);
    // A partner room's finished recording becomes its partner's webhook.
    recordings_->SetReadyHandler([this](const RecordingIndex::Indexed& recording) {
        integration_->RecordingReady(recording.artifact, recording.conference_id,
                                     recording.conference_tag);
    });
    can_->SetJobEventObserver([this](std::string event) { recordings_->IndexFromCanEvent(event); });
}

bool CoreParts::OpenStoredContent(bool historyMade) {
    ContentService::Hooks hooks;
    hooks.identity = [this](std::string_view token, int64_t& user, uint32_t& grants) {
        return BlobIdentity(*logon_, token, user, grants);
    };
    hooks.is_member = [this](std::string_view tag, int64_t user) {
        return conferences_->IsConferenceMember(ConferenceKey::Tag(tag), user);
    };
    hooks.reads_recordings = [this](std::string_view tag, int64_t user) {
        return integration_->CanAccessRecording(tag, user);
    };
    hooks.grants_of = [this](int64_t user) {
        const Client c = users_->GetClient(user);
        return c.id == -1 ? 0u : c.grants;
    };
    hooks.limits = &StoredContentAccess::ReadLimits;
    content_ = std::make_unique<ContentService>(store_.get(), files_.storage, files_.history,
                                                std::move(hooks), systemLog_, errorLog_);
    return content_->Open(ContentService::StartFacts{historyMade});
}

}  // namespace Processor
