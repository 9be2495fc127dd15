/*
 * Stores batches of chat messages in SQLite, fans them out to connected users, and at logon hands
 * a user the private messages that waited for him. Delivery chooses a status for each message,
 * writes it and gathers outgoing packs, which leave only after the whole batch has been worked
 * through. The status joins the two paths: a new private message to an offline user is stored as
 * Sent, and DeliverPending later picks up rows below status 3 and raises them. Each call opens its
 * own connection, so calls share only the registries and the path and bounds set on the manager.
 */
#include "processor/messaging/IMManager.h"

#include <algorithm>

#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/tov/config.h"
#include "processor/IWSSession.h"
#include "processor/messaging/DeliveryPacks.h"
#include "processor/messaging/HistoryStore.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"

namespace Processor {
namespace {

using Proto::MessageStatus;
using Proto::MessageType;

// A bound's setting; a value that is not above 0 (or no settings at all) gives its default.
int PositiveSetting(const Common::IntSetting& s) {
    // The constructor casts these values to unsigned types, where a negative one would turn into a
    // huge bound; with -5 or 0 configured, the default is used instead.
    const int value = Common::Read(s);
    return value > 0 ? value : s.def;
}

}  // namespace

IMManager::IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
    : clients_(clients),
      conferences_(conferences),
      users_(users),
      historyPath_(tov::config::get_string(Common::Settings::kHistoryDb.section,
                                           Common::Settings::kHistoryDb.key,
                                           Common::Settings::kHistoryDb.def)),
      loadMaxRows_(static_cast<uint32_t>(PositiveSetting(Common::Settings::kMessagingLoadMaxRows))),
      loadMaxBytes_(static_cast<uint64_t>(PositiveSetting(Common::Settings::kMessagingLoadMaxBytes))),
      maxMessageBytes_(
          static_cast<uint64_t>(PositiveSetting(Common::Settings::kMessagingMaxMessageBytes))) {}

BatchWrite IMManager::Delivery(const Proto::DELIVERY_MESSAGES::Command& batch,
                               const std::function<bool(const Proto::Message&)>& stored) {
    const auto& list = batch.message_list;
    Packs notices;
    Packs deliveries;
    Packs receipts;
    // A typing event goes to the other members of its conference, or to its private recipient.
    const auto packTyping = [&](const Proto::Message& m) {
        if (!m.conference_tag.empty()) {
            for (const auto& member :
                 conferences_.GetMembers(ConferenceKey::Tag(m.conference_tag))) {
                if (member.id != m.sender_id)
                    CollectConferenceDeliveriesPack(m, member.id, deliveries, users_);
            }
        } else if (m.subscriber_id > 0 && m.subscriber_id != m.sender_id) {
            CollectPrivateDeliveriesPack(m, deliveries, users_);
        }
    };
    // all_of is true for an empty list, hence the explicit check: an empty batch takes the normal
    // path and returns an outcome of zeros.
    const bool typingOnly = !list.empty() && std::all_of(list.begin(), list.end(), [](auto& m) {
        return m.type == MessageType::Typing;
    });
    // Typing events alone need no history, so they are relayed before a connection is opened; the
    // empty result reads as kStored in Worst().
    if (typingOnly) {
        for (const auto& m : list) packTyping(m);
        SendDeliveries(deliveries, clients_);
        return {};
    }

    db::connection conn(db::dbms::sqlite, historyPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);
    BatchWrite outcome;
    for (const auto& m : list) {
        if (m.type == MessageType::Typing) {
            packTyping(m);
            continue;
        }
        const bool transcript = Proto::IsTranscriptMessage(m);
        const bool conference = !m.conference_tag.empty();
        // s is the status the sender supplied and status the one to be stored. The fan-out below
        // branches on s, while the notice for a new message carries status.
        const MessageStatus s = m.status;
        MessageStatus status;
        if (transcript) {
            status = MessageStatus::Read;
        } else if (s > MessageStatus::Delivered) {
            // Read, Edited and Deleted pass through, because WriteMessage picks the kind of update
            // by them. Anything lower is decided here: a message that arrives marked Delivered for
            // an offline recipient is still stored as Sent.
            status = s;
        } else if (conference || clients_.IsOnline(m.subscriber_id)) {
            status = MessageStatus::Delivered;
        } else {
            status = MessageStatus::Sent;
        }
        // Each message has its own transaction, so one that is refused or fails costs only itself;
        // the loop goes on with the next.
        if (const HistoryWrite w = WriteMessage(m, status, conn); w != HistoryWrite::kStored) {
            (w == HistoryWrite::kRefused ? outcome.refused : outcome.failed).push_back(m.guid);
            continue;
        }
        // The row is already committed here and stays; a false answer only keeps the message out
        // of the packs and the stored count.
        if (stored && !stored(m)) {
            outcome.failed.push_back(m.guid);
            continue;
        }
        ++outcome.stored;

        // A private transcript goes out as a receipt whatever its supplied status, since it was
        // stored as Read.
        if (!conference && (transcript || s == MessageStatus::Read)) {
            CollectReadedsPack(m, receipts, conn);
        } else if (!conference) {
            if (s < MessageStatus::Read) {
                CollectNoticesPack(m, status, true, notices);
                CollectPrivateDeliveriesPack(m, deliveries, users_);
            } else if (s == MessageStatus::Edited || s == MessageStatus::Deleted) {
                // Here s equals the stored status, as both values lie above Delivered.
                CollectNoticesPack(m, s, false, notices);
                CollectPrivateDeliveriesPack(m, deliveries, users_);
            } else {
                CollectPrivateDeliveriesPack(m, deliveries, users_);
            }
        } else if (s != MessageStatus::Read || transcript) {
            // A plain read receipt in a conference is stored and counted but sent to nobody. Other
            // conference messages go to every member, the sender included, unlike typing events,
            // and produce no status notice.
            for (const auto& member : conferences_.GetMembers(ConferenceKey::Tag(m.conference_tag)))
                CollectConferenceDeliveriesPack(m, member.id, deliveries, users_);
        }
    }
    // Sending waits until the loop has ended, so nobody is told of a message before its write has
    // committed.
    SendNotices(notices, clients_);
    SendDeliveries(deliveries, clients_);
    SendReadeds(receipts, clients_);
    return outcome;
}

bool IMManager::HasPrivateMessage(int64_t from, int64_t to) const {
    db::connection conn(db::dbms::sqlite, historyPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);
    if (!conn.is_ok()) return false;
    // coalesce makes a NULL tag and an empty one both count as private; a bare comparison with ''
    // would miss the NULL rows.
    const auto row =
        db::scalar<int64_t>(conn,
                            "select 1 from messages where sender_id = ? and subscriber_id = ? and "
                            "coalesce(conference_tag, '') = '' limit 1",
                            from, to);
    return row.has_value();
}

void IMManager::DeliverPending(const std::shared_ptr<IWSSession>& session) {
    const int64_t user = clients_.GetId(session);
    if (user <= 0) return;
    db::connection conn(db::dbms::sqlite, historyPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);
    if (!conn.is_ok()) return;

    // The newest waiting ones when more wait than one logon takes; the client's history loads
    // deliver the rest.
    std::vector<Proto::Message> waiting;
    {
        db::query q(conn);
        q.prepare(
            "select guid, dt, type, author_id, sender_id, text_value, data_preview, data_url "
            "from messages where subscriber_id = ? and status < 3 and "
            "coalesce(conference_tag, '') = '' order by dt desc, id desc limit ?");
        db::bind(q, user, kPendingAtLogon);
        // The bytes of history answers bound this one too; what it leaves waits on.
        uint64_t bytes = 0;
        while (q.step()) {
            Proto::Message m;
            m.guid = q.get_string(0);
            m.dt = q.get_int64(1);
            m.type = static_cast<MessageType>(q.get_int32(2));
            m.author_id = q.get_int64(3);
            m.sender_id = q.get_int64(4);
            m.text = q.get_string(5);
            m.preview = q.get_string(6);
            m.url = q.get_string(7);
            const uint64_t size = m.guid.size() + m.text.size() + m.preview.size() + m.url.size();
            // The first row is taken whatever its size, so one oversized message cannot block the
            // rest forever. With a bound of 1000 and rows of 700, 200 and 200 bytes, the third
            // would make 1100 and ends the loop. Stopping, rather than skipping to smaller rows,
            // keeps the selection an unbroken run of the newest messages.
            if (!waiting.empty() && bytes + size > loadMaxBytes_) break;
            bytes += size;
            waiting.push_back(std::move(m));
        }
        // After a break the select is still unfinished; closing it ends the read before
        // MarkDelivered writes on the same connection.
        q.close();
    }
    Proto::DELIVERY_MESSAGES::Command answer;
    Packs notices;
    // The rows were read newest first so that the limit keeps the newest; walking backwards
    // restores chronological order for the client.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        Proto::Message& m = *it;
        // Only what this logon takes is marked: a message another session of the user marked
        // meanwhile has been delivered there already.
        if (!MarkDelivered(conn, m.guid, user)) continue;
        m.status = MessageStatus::Delivered;
        m.subscriber_id = user;
        // The notice has to be collected while subscriber_id still names the real recipient,
        // before it is overwritten with the chat partner below.
        CollectNoticesPack(m, MessageStatus::Delivered, false, notices);
        m.author_name = users_.GetName(m.author_id);
        m.sender_name = users_.GetName(m.sender_id);
        m.subscriber_id = m.sender_id;  // the recipient sees the chat partner
        answer.message_list.push_back(std::move(m));
    }
    // The list is also empty when other sessions marked every waiting row first; then no frame is
    // written and there are no notices either.
    if (!answer.message_list.empty()) session->write(answer.Serialize());
    SendNotices(notices, clients_);
}

}  // namespace Processor
