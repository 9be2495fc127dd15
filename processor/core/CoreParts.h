#pragma once

// The core's parts: the registries, the areas and the links between them, built, started and
// stopped in one place. The facade (Processor) owns one and forwards each of its operations to
// the part that answers it; the parts call the core back only through its interface.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "processor/core/CoreSettings.h"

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
class CoreStartup;
class VendorReports;
class SettingsDocument;
class ServerInfoDocument;

// Construction touches no file or database; Start brings the parts into service (on the
// service thread, before the front end dispatches); the destructor, run after the front end has
// stopped, stops every thread in a fixed order and then destroys the parts in reverse order of
// construction. The parts are public: the facade forwards to them and test support reaches
// them; nothing else holds a CoreParts.
class CoreParts {
public:
    // Password logons are checked (argon2id: ~20 ms and 19 MiB each) on a pool of their own,
    // never on the I/O threads: one thread per hardware thread up to this many, with this many
    // checks waiting by default (PasswordCheckQueue, half kept for addresses without recent
    // failures) and Logon::kPasswordCheckQueueBytes. A logon finding no place is refused at once.
    static constexpr size_t kPasswordCheckMaxThreads = 64;
    static constexpr size_t kPasswordCheckQueue = 64;

    // `core` is the facade the parts call back through; it outlives them.
    explicit CoreParts(IProcessor& core);
    ~CoreParts();
    CoreParts(const CoreParts&) = delete;
    CoreParts& operator=(const CoreParts&) = delete;

    // Resolves the database files, opens, checks and upgrades them, loads the settings and the
    // registries, and starts the background work. False (logged) when the core cannot serve.
    bool Start();
    // Whether a saved settings document asked for the core to be rebuilt; each request is
    // reported exactly once.
    bool TakeRestartRequest();

    // The helpers behind the start, the vendor's reports and the settings document, each made
    // for one call over the parts.
    CoreStartup Startup();
    VendorReports Reports();
    SettingsDocument SettingsDoc();

    // In the order of construction; destruction runs in reverse, after the destructor has
    // stopped every thread. The directory's two come first: made in the body, they go last.
    std::unique_ptr<DirectoryHooks> directoryLink;
    std::unique_ptr<Directory> directory;
    std::shared_ptr<spdlog::logger> systemLog;
    std::shared_ptr<spdlog::logger> errorLog;
    std::unique_ptr<ClientContainer> clients;
    std::unique_ptr<ConferenceContainer> conferences;
    std::unique_ptr<UserList> users;
    std::unique_ptr<IMManager> messages;
    std::unique_ptr<DeliveryHooks> deliveryLink;
    std::unique_ptr<MessageDelivery> delivery;
    std::unique_ptr<BlobManager> blobs;
    // The media area: relays, issued identifiers and the WebSocket media channel.
    std::unique_ptr<Media> media;
    std::unique_ptr<CanManager> can;
    // Service-token jobs and client diagnostics on the worker nodes.
    std::unique_ptr<CanServiceJobs> serviceJobs;
    std::unique_ptr<MailSender> mail;
    std::unique_ptr<PushNotificationSender> push;
    std::unique_ptr<ConferenceStatistics> statistics;
    std::unique_ptr<Integration::IntegrationManager> integration;
    std::unique_ptr<API> api;
    std::unique_ptr<WorkTimer> workTimer;
    std::unique_ptr<WebRTCServer> webrtcServer;
    // WebRTC signalling over the bridge and the media area.
    std::unique_ptr<WebRTCSignalling> webrtcSignalling;
    std::unique_ptr<Security::Fail2Ban> fail2Ban;
    std::unique_ptr<Storage::Store> store;
    // Made by Start once the database paths are known.
    std::unique_ptr<ContentService> content;
    // The stored-content operations over content, answering for it until it is made.
    std::unique_ptr<StoredContentAccess> storedContent;
    // Indexes recorder reports; made with the parts, given its paths by Start.
    std::unique_ptr<RecordingIndex> recordings;
    // The waiting places of the password pool, shared by logons and the users' own requests.
    std::unique_ptr<PasswordCheckShares> passwordCheckShares;
    // Stopped first in the destructor, while everything a logon touches still exists.
    std::unique_ptr<Common::WorkQueue> passwordChecks;
    std::unique_ptr<LogonHooks> logonLink;
    std::unique_ptr<Logon> logon;
    // As Start resolved them (empty before).
    std::string mainDbPath;
    std::string storageDbPath;
    std::string historyDbPath;
    std::string recordsDbPath;
    std::string statisticsDbPath;
    CoreSettings settings;
    // Made over the settings, the vendor link and the live counts.
    std::unique_ptr<ServerInfoDocument> serverInfo;
    bool downgradeClients = false;
    std::atomic<bool> needRestart{false};
    // The conference area and what it asks of the other parts; the work timer and its list
    // worker stop in the destructor before these go.
    std::unique_ptr<ConferenceHooks> conferenceLink;
    // What a conference keeps under its tag, moved store by store when the tag changes hands.
    std::unique_ptr<ConferenceStateMove> conferenceStateMove;
    std::unique_ptr<Conferences> conferenceArea;
    // Stopped by the destructor after it has queued the removal notice.
    std::unique_ptr<VendorService> vendor;

private:
    void MakeDirectory();
    void MakeLogon();
    void MakeDelivery();
    void MakeWorkerNodeJobs();
    void MakeConferences();
    void MakeRecordingIndex();
    void MakeServerInfo();
    // The stored-content service over the storage and history databases.
    bool OpenStoredContent();
    // The settings and registries as the main database holds them, and the relays set up.
    void LoadStart(CoreStartup& startup);
};

}  // namespace Processor
