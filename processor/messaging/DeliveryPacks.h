#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IWSSession;

namespace db {
class connection;
}
namespace Proto {
struct Message;
enum class MessageStatus : int32_t;
namespace DELIVERY_MESSAGES {
struct Command;
}
}  // namespace Proto

// The fan-out of one batch: copies of its messages are collected into packs, one pack per
// target user and kind, and each pack goes out as one "delivery_messages" frame to every live
// command session of its user. A user without such a session gets nothing (the history is the
// record).
namespace Processor {

class ClientContainer;
class UserList;

using Packs = std::vector<Proto::DELIVERY_MESSAGES::Command>;

// A conference message for one member: stamped now, names filled, status at least 3, the
// member as recipient; a deletion carries no body.
void CollectConferenceDeliveriesPack(const Proto::Message& message, int64_t memberId,
                                     Packs& deliveries, const UserList& users);
// A private message for its recipient: stamped now, names filled.
void CollectPrivateDeliveriesPack(const Proto::Message& message, Packs& deliveries,
                                  const UserList& users);
// A status notice for the message's sender; stamped now when `stamp`.
void CollectNoticesPack(const Proto::Message& message, Proto::MessageStatus status, bool stamp,
                        Packs& notices);
// A read receipt for the sender of the stored private message the receipt names; nothing for a
// conference message or a guid that is not stored.
void CollectReadedsPack(const Proto::Message& message, Packs& receipts, db::connection& conn);

// Deliveries name the chat partner as subscriber (0 in a conference); receipts carry no sender.
void SendNotices(Packs& notices, const ClientContainer& clients);
void SendDeliveries(Packs& deliveries, const ClientContainer& clients);
void SendReadeds(Packs& receipts, const ClientContainer& clients);

void WriteToSessions(const std::vector<std::shared_ptr<IWSSession>>& sessions, std::string text);

}  // namespace Processor
