#pragma once

// The core's parts: the registries, the areas and the links between them, built, started and
// stopped in one place. The facade (Processor) owns one and forwards each of its operations to
// the part that answers it; the parts call the core back only through its interface.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "processor/core/CoreSettings.h"
#include "processor/core/CoreStartup.h"

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}
namespace Security {
class Fail2Ban;
}
namespace Storage {
class Store;
}
namespace Integration {
class IntegrationManager;
}

namespace Processor {

class IProcessor;
class ClientContainer;
class ConferenceContainer;
class UserList;
class Media;
class IMManager;
class DeliveryHooks;
class MessageDelivery;
class BlobManager;
class ContentService;
class StoredContentAccess;
class CanManager;
class CanServiceJobs;
class MailSender;
class PushNotificationSender;
class PushSubscriptions;
class ConferenceStatistics;
class API;
class WorkTimer;
class WebRTCServer;
class WebRTCSignalling;
class VendorService;
class Logon;
class LogonHooks;
class PasswordCheckShares;
class Directory;
class DirectoryHooks;
class RecordingIndex;
class Conferences;
class ConferenceHooks;
class ConferenceStateMove;
class VendorReports;
class SettingsDocument;
class ServerInfoDocument;
class LogonLink;
class DeliveryLink;
class ConferenceLink;
class ProcessorPeer;

// The database paths are resolved before any part is made and never change: each part is
// handed the paths it needs when it is built. Construction opens no file or database; Start
// brings the parts into service (on the service thread, before the front end dispatches); the
// destructor, run after the front end has stopped, stops every thread in a fixed order and then
// destroys the parts in reverse order of construction. The public surface is what the facade
// forwards to; the links between the areas (CoreLinks) and test support (ProcessorPeer) reach
// the rest.
class CoreParts {
public:
    // Password logons are checked (argon2id: ~20 ms and 19 MiB each) on a pool of their own,
    // never on the I/O threads: one thread per hardware thread up to this many, with this many
    // checks waiting by default (PasswordCheckQueue, half kept for addresses without recent
    // failures) and Logon::kPasswordCheckQueueBytes. A logon finding no place is refused at once.
    static constexpr size_t kPasswordCheckMaxThreads = 64;
    static constexpr size_t kPasswordCheckQueue = 64;

    // `core` is the facade the parts call back through; it outlives them. Reads the settings
    // and resolves the database paths (logged) before it makes the first part.
    explicit CoreParts(IProcessor& core);
    ~CoreParts();
    CoreParts(const CoreParts&) = delete;
    CoreParts& operator=(const CoreParts&) = delete;

    // Opens, checks and upgrades the databases, loads the settings and the registries, and
    // starts the background work. False (logged) when the core cannot serve.
    bool Start();
    // Whether a saved settings document asked for the core to be rebuilt; each request is
    // reported exactly once.
    bool TakeRestartRequest();

    // The helpers behind the vendor's reports, the settings document and the push
    // subscriptions, each made for one call over the parts.
    VendorReports Reports();
    SettingsDocument SettingsDoc();
    PushSubscriptions Subscriptions();
    // The object store's and the stored-content databases' figures.
    std::string StorageStats();

    // The parts the facade forwards to; each lives from the end of construction to the
    // destructor, which stops them.
    Directory& DirectoryArea() const { return *directory_; }
    Logon& LogonArea() const { return *logon_; }
    Conferences& ConferenceArea() const { return *conferenceArea_; }
    Media& MediaArea() const { return *media_; }
    IMManager& Messages() const { return *messages_; }
    MessageDelivery& Delivery() const { return *delivery_; }
    BlobManager& Blobs() const { return *blobs_; }
    CanManager& Can() const { return *can_; }
    CanServiceJobs& ServiceJobs() const { return *serviceJobs_; }
    RecordingIndex& Recordings() const { return *recordings_; }
    // The stored-content operations, answering for the content service until Start makes it.
    StoredContentAccess& ContentAccess() const { return *storedContent_; }
    WebRTCSignalling& Signalling() const { return *webrtcSignalling_; }
    API& Api() const { return *api_; }
    ServerInfoDocument& ServerInfo() const { return *serverInfo_; }
    // Null once the destructor has stopped the mail worker.
    MailSender* Mail() const { return mail_.get(); }
    // The settings as loaded at start or saved since.
    CoreSettings::Values Settings() const { return settings_.Get(); }
    // Whether logons hold clients to exactly the oldest supported version.
    bool DowngradeClients() const { return downgradeClients_; }
    spdlog::logger& ErrorLog() const { return *errorLog_; }

private:
    friend class LogonLink;
    friend class DeliveryLink;
    friend class ConferenceLink;
    friend class ProcessorPeer;

    void MakeDirectory();
    void MakeLogon();
    void MakeDelivery();
    void MakeWorkerNodeJobs();
    void MakeConferences();
    void MakeRecordingIndex();
    void MakeServerInfo();
    CoreStartup Startup();
    // The stored-content service over the storage and history databases, opened (with its
    // start-up clean-up); `historyMade` tells whether the history was made at this start.
    bool OpenStoredContent(bool historyMade);
    // The settings and registries as the main database holds them, and the relays set up.
    void LoadStart(CoreStartup& startup);

    // Resolved first and constant: the parts hold references to these paths.
    const CoreStartup::DatabaseFiles files_;
    // The parts in the order of construction; destruction runs in reverse, after the destructor
    // has stopped every thread. The directory's two come first: made in the body, they go last.
    std::unique_ptr<DirectoryHooks> directoryLink_;
    std::unique_ptr<Directory> directory_;
    std::shared_ptr<spdlog::logger> systemLog_;
    std::shared_ptr<spdlog::logger> errorLog_;
    std::unique_ptr<ClientContainer> clients_;
    std::unique_ptr<ConferenceContainer> conferences_;
    std::unique_ptr<UserList> users_;
    std::unique_ptr<IMManager> messages_;
    std::unique_ptr<DeliveryHooks> deliveryLink_;
    std::unique_ptr<MessageDelivery> delivery_;
    std::unique_ptr<BlobManager> blobs_;
    // The media area: relays, issued identifiers and the WebSocket media channel.
    std::unique_ptr<Media> media_;
    std::unique_ptr<CanManager> can_;
    // Service-token jobs and client diagnostics on the worker nodes.
    std::unique_ptr<CanServiceJobs> serviceJobs_;
    std::unique_ptr<MailSender> mail_;
    std::unique_ptr<PushNotificationSender> push_;
    std::unique_ptr<ConferenceStatistics> statistics_;
    std::unique_ptr<Integration::IntegrationManager> integration_;
    std::unique_ptr<API> api_;
    std::unique_ptr<WorkTimer> workTimer_;
    std::unique_ptr<WebRTCServer> webrtcServer_;
    // WebRTC signalling over the bridge and the media area.
    std::unique_ptr<WebRTCSignalling> webrtcSignalling_;
    std::unique_ptr<Security::Fail2Ban> fail2Ban_;
    std::unique_ptr<Storage::Store> store_;
    // Made by Start, which opens its database.
    std::unique_ptr<ContentService> content_;
    // The stored-content operations over content, answering for it until it is made.
    std::unique_ptr<StoredContentAccess> storedContent_;
    // Indexes recorder reports; made with the parts, its databases opened by Start.
    std::unique_ptr<RecordingIndex> recordings_;
    // The waiting places of the password pool, shared by logons and the users' own requests.
    std::unique_ptr<PasswordCheckShares> passwordCheckShares_;
    // Stopped first in the destructor, while everything a logon touches still exists.
    std::unique_ptr<Common::WorkQueue> passwordChecks_;
    std::unique_ptr<LogonHooks> logonLink_;
    std::unique_ptr<Logon> logon_;
    CoreSettings settings_;
    // Made over the settings, the vendor link and the live counts.
    std::unique_ptr<ServerInfoDocument> serverInfo_;
    // Read once, when the core is made.
    const bool downgradeClients_;
    std::atomic<bool> needRestart_{false};
    // The conference area and what it asks of the other parts; the work timer and its list
    // worker stop in the destructor before these go.
    std::unique_ptr<ConferenceHooks> conferenceLink_;
    // What a conference keeps under its tag, moved store by store when the tag changes hands.
    std::unique_ptr<ConferenceStateMove> conferenceStateMove_;
    std::unique_ptr<Conferences> conferenceArea_;
    // Stopped by the destructor after it has queued the removal notice.
    std::unique_ptr<VendorService> vendor_;
};

}  // namespace Processor
