#include "processor/Processor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/Config.h"
#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "integration/IntegrationManager.h"
#include "integration/WebhookDispatcher.h"
#include "processor/admin/API.h"
#include "processor/admin/OwnerSetup.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanServiceJobs.h"
#include "processor/can/RecordingIndex.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/ConferenceStateMove.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/ProcessorConferenceHooks.h"
#include "processor/content/ContentService.h"
#include "processor/content/ObjectStoreSetup.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/core/CoreStartup.h"
#include "processor/core/DatabasePaths.h"
#include "processor/core/ServerInfoDocument.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/core/VendorReports.h"
#include "processor/core/VendorService.h"
#include "processor/core/WorkTimer.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/logon/Logon.h"
#include "processor/logon/LogonHooks.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/messaging/BlobManager.h"
#include "processor/messaging/HistoryDatabase.h"
#include "processor/messaging/IMManager.h"
#include "processor/messaging/MessageDelivery.h"
#include "processor/notify/MailSender.h"
#include "processor/notify/PushNotificationSender.h"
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
    return std::min<size_t>(hardware, Processor::kPasswordCheckMaxThreads);
}

}  // namespace

Processor::Processor()
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(std::make_unique<ClientContainer>()),
      conferences_(std::make_unique<ConferenceContainer>()),
      users_(std::make_unique<UserList>()),
      messages_(std::make_unique<IMManager>(*clients_, *conferences_, *users_)),
      blobs_(std::make_unique<BlobManager>(*clients_, *conferences_, *users_)),
      media_(std::make_unique<Media>(
          Media::Parts{*clients_, *conferences_, *blobs_, [this] { return GetServerAddress(); }})),
      can_(std::make_unique<CanManager>()),
      mail_(std::make_unique<MailSender>(system_, error_)),
      push_(std::make_unique<PushNotificationSender>(system_, error_)),
      statistics_(std::make_unique<ConferenceStatistics>(system_, error_)),
      integration_(
          std::make_unique<Integration::IntegrationManager>(*this, *can_, *conferences_, system_,
                                                            error_)),
      api_(std::make_unique<API>(*this, *can_, *clients_, *users_, *messages_, *integration_)),
      workTimer_(std::make_unique<WorkTimer>(*this, *clients_, *conferences_)),
      webrtcServer_(std::make_unique<WebRTCServer>(can_.get())),
      fail2Ban_(std::make_unique<Security::Fail2Ban>()),
      store_(std::make_unique<Storage::Store>(Storage::Config{"fs", ""})),
      passwordCheckShares_(std::make_unique<PasswordCheckShares>(
          Logon::PasswordCheckQueueSize(), password_check_reserve(Logon::PasswordCheckQueueSize()),
          password_check_request_places(Logon::PasswordCheckQueueSize()))),
      passwordChecks_(std::make_unique<Common::WorkQueue>("password-check", PasswordCheckThreads(),
                                                          passwordCheckShares_->places())),
      vendor_(std::make_unique<VendorService>(VendorService::FromSettings())) {
    MakeDirectory();
    storedContent_ = std::make_unique<StoredContentAccess>(content_);
    MakeServerInfo();
    // The override counts when set at all, even empty or "0".
    downgradeClients_ = Common::GetEnv(Common::Settings::kDowngradeClients.env).has_value() ||
                        Common::Read(Common::Settings::kDowngradeClients);
    MakeLogon();
    MakeDelivery();
    serviceJobs_ = std::make_unique<CanServiceJobs>(CanServiceJobs::Parts{
        *can_, *clients_,
        [this](const std::string& account, std::string& token, std::string& error) {
            return IssueServiceAccessToken(account, token, error);
        },
        [this](std::string_view tag) { return statistics_->GetActiveSessionId(tag); },
        [this](const Session& session, const nlohmann::json& request) {
            UpdateChatMute(session, request);
        }});
    webrtcSignalling_ = std::make_unique<WebRTCSignalling>(WebRTCSignalling::Parts{
        *clients_, *conferences_, *media_, webrtcServer_.get(), can_.get()});
    // The callbacks hold a plain pointer: the worker-node manager dies before the core.
    can_->SetNodeRegisteredHandler(
        [this](std::string nodeId, std::string role, std::vector<std::string> capabilities) {
            webrtcSignalling_->NotifyWSMClientsWebRTCRoutesAvailable(nodeId, role, capabilities);
        });
    // Links open only while the front end runs, which stops before the core goes.
    can_->SetAddressBans(fail2Ban_.get());
    can_->SetJobPreparer([this](const std::string& jobType, nlohmann::json& payload, int* status) {
        return serviceJobs_->PrepareJob(jobType, payload, status);
    });
    workTimer_->SetStaleCleanup([this] { CleanupExpiredStaleCommandSessions(); });
    MakeConferenceStateMove();
    conferenceHooks_ = std::make_unique<ConferenceHooksAdapter>(*this);
    conferenceArea_ = std::make_unique<::Processor::Conferences>(::Processor::Conferences::Parts{
        *clients_, *conferences_, *users_, media_->Translators(), *statistics_, *integration_,
        *push_, *media_, *conferenceHooks_, mainDbPath_, historyDbPath_});
    workTimer_->SetConferenceJobs([this] { conferenceArea_->RunScheduledJobs(); });
    workTimer_->SetContentJobs([this] { RemoveExpiredStoredUploads(); });
    recordings_ = MakeRecordingIndex();
    // A partner room's finished recording becomes its partner's webhook.
    recordings_->SetReadyHandler(
        [this](const std::string& artifact) { integration_->RecordingReady(artifact); });
    can_->SetJobEventObserver(
        [this](std::string event) { IndexRecordingArtifactFromCanEvent(event); });
}

Processor::~Processor() {
    // Every member owning a thread stops here, in this order, while everything its threads may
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

bool Processor::Run() {
    const CoreStartup::DatabaseFiles files = CoreStartup::ResolveDatabaseFiles(*system_);
    mainDbPath_ = files.main;
    storageDbPath_ = files.storage;
    historyDbPath_ = files.history;
    recordsDbPath_ = files.records;
    statisticsDbPath_ = files.statistics;

    if (!OpenObjectStore(*store_, GetInstallPath() + "storage", *system_, *error_)) return false;
    const bool fail2Ban = Common::Read(Common::Settings::kFail2Ban);
    if (!CoreStartup::MakeDatabaseFolders(files, fail2Ban, *error_)) return false;
    CoreStartup startup = Startup();
    if (!startup.CheckMainDatabase()) return false;
    if (!EnsureStorageDatabase()) return false;
    GarbageCollectStoredContent();
    if (!EnsureHistoryDatabase(historyDbPath_, *system_, *error_)) return false;
    messages_->SetHistoryPath(historyDbPath_);
    if (!EnsureRecordsDatabase()) return false;
    if (!statistics_->Open(statisticsDbPath_)) return false;
    RepairRecordingArtifactStorageScopes();
    if (!startup.UpdateMainDatabase()) return false;
    startup.FirstRunActions();
    LoadStart(startup);
    conferenceArea_->SeparateConferenceIds();
    // A server without users waits for its first owner, made locally with a one-time secret.
    OwnerSetup::Prepare(mainDbPath_, *system_, *error_);
    if (!integration_->Start(mainDbPath_)) return false;
    BackfillStoredContentMessageAccess();
    mail_->Configure();
    push_->Configure();

    system_->info("Fail2Ban configured (enabled: {0})", fail2Ban ? "Y" : "N");
    fail2Ban_->Start(files.security, fail2Ban);

    workTimer_->Start();
    return true;
}

void Processor::LoadStart(CoreStartup& startup) {
    const Settings s = startup.LoadSettings(settings_.Get());
    settings_.Update([&s](Settings& values) { values = s; });
    startup.LoadRegistries(CoreStartup::RegistryParts{
        *conferences_, *users_,
        [this](int64_t client, int64_t id) { return GetUsersConferenceGrants(client, id); },
        [this](int64_t client, int64_t id) { return GetUsersConferenceOrder(client, id); },
        [this](int64_t user) { return GetUserGroups(user); }});
    media_->Translators().Init(s.translatorCount, s.translatorStartPort,
                               Common::Read(Common::Settings::kUseIPv6));
}

VendorReports Processor::Reports() {
    return VendorReports(
        {*vendor_, mainDbPath_, historyDbPath_, kFirstTemporaryConferenceId, *system_, *error_});
}

CoreStartup Processor::Startup() {
    return CoreStartup(
        {mainDbPath_,
         {*vendor_, mainDbPath_, historyDbPath_, kFirstTemporaryConferenceId, *system_, *error_},
         system_,
         error_});
}

bool Processor::GetNeedRestart() {
    // Cheap read first; the exchange reports one request exactly once.
    return needRestart_.load() && needRestart_.exchange(false);
}

bool Processor::GetSecureEnabled() const { return true; }

bool Processor::GetAllowRegisterOnClient() const { return settings_.Get().allowRegisterOnClient; }

Processor::Settings Processor::GetSettings() const { return settings_.Get(); }

}  // namespace Processor
