/*
 * Groups copies of chat messages by target user and writes each group as one serialized frame to
 * that user's command sessions. The collect functions append an adjusted copy to a pack list owned
 * by the caller, and the matching send function then walks that list. The two halves agree through
 * one id field: the first message of a pack names its user, so a collector must leave the grouping
 * key in that field. Sending rewrites the packs in place, so each list is meant for one send.
 */
#include "processor/messaging/DeliveryPacks.h"

#include <ctime>
#include <utility>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "processor/IWSSession.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"

namespace Processor {
namespace {

using Proto::MessageStatus;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The copy appended to the pack whose messages carry `key` in field, or to a new pack.
template <typename Key>
Proto::Message& Append(Packs& packs, const Proto::Message& message, int64_t Proto::Message::*field,
                       Key key) {
    // The search is linear and looks at the front message only, so packs keep the order in which
    // their users first appeared. The returned reference lasts until the next append, which may
    // reallocate either vector.
    for (auto& pack : packs) {
        if (!pack.message_list.empty() && pack.message_list.front().*field == key) {
            return pack.message_list.emplace_back(message);
        }
    }
    return packs.emplace_back(message).message_list.back();
}

void EmptyBody(Proto::Message& m) {
    m.text.clear();
    m.preview.clear();
    m.url.clear();
}

// Writes each pack to the live command sessions of the user `target` names in its first
// message, after `adjust` has run on every message of the pack.
template <typename Target, typename Adjust>
void Send(Packs& packs, const ClientContainer& clients, Target target, Adjust adjust) {
    for (auto& pack : packs) {
        if (pack.message_list.empty()) continue;
        // Read before the adjusting loop, because that step may overwrite the very field that
        // names the user.
        const int64_t user = target(pack.message_list.front());
        for (auto& m : pack.message_list) adjust(m);
        const auto sessions = clients.GetCommandSessions(user);
        if (!sessions.empty()) WriteToSessions(sessions, pack.Serialize());
    }
}

}  // namespace

void CollectConferenceDeliveriesPack(const Proto::Message& message, int64_t memberId,
                                     Packs& deliveries, const UserList& users) {
    Proto::Message& m = Append(deliveries, message, &Proto::Message::subscriber_id, memberId);
    m.dt = Now();
    m.author_name = users.GetName(m.author_id);
    m.sender_name = users.GetName(m.sender_id);
    m.subscriber_id = memberId;
    // Raises lower statuses only; a higher one survives.
    if (m.status < MessageStatus::Delivered) m.status = MessageStatus::Delivered;
    if (m.status == MessageStatus::Deleted) EmptyBody(m);
}

void CollectPrivateDeliveriesPack(const Proto::Message& message, Packs& deliveries,
                                  const UserList& users) {
    Proto::Message& m =
        Append(deliveries, message, &Proto::Message::subscriber_id, message.subscriber_id);
    m.dt = Now();
    m.author_name = users.GetName(m.author_id);
    m.sender_name = users.GetName(m.sender_id);
    if (m.status == MessageStatus::Deleted) EmptyBody(m);
}

void CollectNoticesPack(const Proto::Message& message, MessageStatus status, bool stamp,
                        Packs& notices) {
    Proto::Message& m = Append(notices, message, &Proto::Message::sender_id, message.sender_id);
    m.status = status;
    // Tests the new status, not the one the message came with.
    if (status == MessageStatus::Deleted) EmptyBody(m);
    if (stamp) m.dt = Now();
}

void CollectReadedsPack(const Proto::Message& message, Packs& receipts, db::connection& conn) {
    int64_t sender = 0;
    bool found = false;
    {
        db::query q(conn);
        q.prepare("select sender_id, conference_tag from messages where guid = ?");
        db::bind(q, message.guid);
        // An empty tag marks a private message. The separate flag keeps a stored sender of 0
        // distinct from no row.
        if (q.step() && q.get_string(1).empty()) {
            sender = q.get_int64(0);
            found = true;
        }
        q.close();
    }
    if (!found) return;
    Proto::Message& m = Append(receipts, message, &Proto::Message::sender_id, sender);
    // The copy still holds the receipt's own sender, so without this the pack would be addressed
    // to the wrong user and later receipts would not find it.
    m.sender_id = sender;
}

void SendNotices(Packs& notices, const ClientContainer& clients) {
    Send(
        notices, clients, [](const Proto::Message& m) { return m.sender_id; },
        [](Proto::Message&) {});
}

void SendDeliveries(Packs& deliveries, const ClientContainer& clients) {
    // A private message from 7 to 9 goes to the sessions of 9 with subscriber 7.
    Send(
        deliveries, clients, [](const Proto::Message& m) { return m.subscriber_id; },
        [](Proto::Message& m) { m.subscriber_id = m.conference_tag.empty() ? m.sender_id : 0; });
}

void SendReadeds(Packs& receipts, const ClientContainer& clients) {
    Send(
        receipts, clients, [](const Proto::Message& m) { return m.sender_id; },
        [](Proto::Message& m) { m.sender_id = 0; });
}

void WriteToSessions(const std::vector<std::shared_ptr<IWSSession>>& sessions, std::string text) {
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i]) continue;
        // Only the last index may move the text, since earlier sessions still need it whole.
        if (i + 1 == sessions.size()) {
            sessions[i]->write(std::move(text));
        } else {
            sessions[i]->write(std::string(text));
        }
    }
}

}  // namespace Processor
