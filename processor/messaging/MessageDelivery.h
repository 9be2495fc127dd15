#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class IWSSession;

namespace spdlog {
class logger;
}
namespace Proto {
struct Message;
// clang-format off
namespace DELIVERY_MESSAGES { struct Command; }
// clang-format on
}  // namespace Proto

namespace Processor {

enum class DeliveryResult;
struct DeliveryReport;
class ClientContainer;
class ConferenceContainer;
class UserList;
class IMManager;
class PushNotificationSender;
struct Client;

// What a delivery asks of the rest of the core. The core implements it; every call may come
// from any I/O thread, with no lock of the delivery's held.
class DeliveryHooks {
public:
    virtual ~DeliveryHooks() = default;

    // Whether user `from` may start a private chat with user `to` (the directory's rule of who
    // reaches whom, or an answer); reads the databases.
    virtual bool MayStartContact(const Client& from, int64_t to) = 0;
    // The member's stored grants in the live stored conference under the tag; 0 when none.
    virtual uint32_t ConferenceGrants(int64_t clientId, std::string_view tag) const = 0;
    // The conference's running statistics session; below 1 when none runs.
    virtual int64_t ActiveConferenceSession(std::string_view tag) = 0;
    // Stored content linked from a stored message opens to the message's chat; false when it
    // could not be opened (a database step failed): the message then counts as not stored.
    virtual bool AttachStoredContentToMessage(const Proto::Message& message,
                                              uint32_t senderGrants) = 0;
    // Deleted messages take the chat blobs that nothing else links: which blobs their stored
    // texts link is read before the deletions are stored (a stored deletion empties the
    // texts), as (blob id, message guid); they are removed once the deletions are, given only
    // the links of the deletions that were stored.
    using DeletedLinks = std::vector<std::pair<std::string, std::string>>;
    virtual DeletedLinks StoredContentOfDeletedMessages(
        const Proto::DELIVERY_MESSAGES::Command& cmd) = 0;
    virtual void DeleteStoredContentOfDeletedMessages(const DeletedLinks& links) = 0;
    // Claims the blobs that the messages' texts link until the returned hold is dropped: a
    // deletion running meanwhile keeps them. Null when a blob they link is being removed
    // (nothing is then claimed).
    virtual std::shared_ptr<void> ClaimLinks(const std::vector<Proto::Message>& messages) = 0;
};

// The delivery of a batch from its sender, whether from his session or on his behalf: the
// checks, then stored-content links, delivery and pushes. Owned by the core, which it must not
// outlive; it keeps references to the core's registries, the history and push managers and the
// database paths (read at each use: the core resolves them in Run). Any I/O thread.
class MessageDelivery {
public:
    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        UserList& users;
        IMManager& messages;
        PushNotificationSender& push;
        const std::string& mainDbPath;
        const std::string& historyDbPath;
        DeliveryHooks& hooks;
    };
    explicit MessageDelivery(const Parts& parts);
    MessageDelivery(const MessageDelivery&) = delete;
    MessageDelivery& operator=(const MessageDelivery&) = delete;

    DeliveryReport DeliverFrom(const Client& sender, const Proto::DELIVERY_MESSAGES::Command& cmd);
    // A batch from a session: refused (logged, rate-limited per source) when the session is not
    // logged on. The client is not told of a refusal, which is logged.
    void DeliverFromSession(const std::shared_ptr<IWSSession>& session,
                            const Proto::DELIVERY_MESSAGES::Command& cmd);
    // A batch on a user's behalf; Refused when the user is not known.
    DeliveryReport DeliverAs(int64_t userId, const Proto::DELIVERY_MESSAGES::Command& cmd);

private:
    // The steps of a delivery, in the order DeliverFrom takes them. Each check logs its refusal
    // and answers what the batch then gets; none has changed anything yet.
    // One message over the size limit drops the batch (before anything is copied).
    bool WithinSizeLimit(int64_t me, const Proto::DELIVERY_MESSAGES::Command& cmd) const;
    // Every message of the batch sent as the sender, by his rules; each is stamped with his id
    // and name. `reachable` keeps whom he may write to, asked once per recipient of the batch.
    std::optional<DeliveryResult> CheckBatch(const Client& sender,
                                             Proto::DELIVERY_MESSAGES::Command& batch);
    std::optional<DeliveryResult> CheckSender(const Client& sender, Proto::Message& m) const;
    std::optional<DeliveryResult> CheckMessage(const Client& sender, const Proto::Message& m,
                                               std::unordered_map<int64_t, bool>& reachable);
    // A checked batch that is not typing alone: its links claimed, its deletions' blobs taken,
    // its messages stored and sent, their pushes sent.
    DeliveryReport StoreAndSend(const Client& sender,
                                const Proto::DELIVERY_MESSAGES::Command& batch);
    // The guids of the batch's messages that were stored before it (pushed no more).
    std::unordered_set<std::string> StoredBefore(const std::vector<Proto::Message>& list) const;
    // The pushes of what the batch wrote, to whom they reach and has not muted the chat.
    void SendPushes(const std::vector<Proto::Message>& written, int64_t me,
                    const std::unordered_set<std::string>& alreadyStored, bool pushing);
    // Whether `me` may delete the stored message (logs the refusal).
    bool MayDeleteMessage(const Proto::Message& m, int64_t me);
    // Who founded the conference that holds the tag now, as far as its chat goes; -1 when none.
    int64_t ChatFounder(const std::string& tag);

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    IMManager& messages_;
    PushNotificationSender& push_;
    const std::string& mainDbPath_;
    const std::string& historyDbPath_;
    DeliveryHooks& hooks_;
};

}  // namespace Processor
