// The delivery of a batch of messages from its sender: the checks (size, spoofing, whom the sender
// may reach, conference membership, transcripts, deletions), then stored-content links,
// delivery and pushes.
#include "processor/messaging/MessageDelivery.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/JsonParse.h"
#include "common/LogText.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/IProcessor.h"
#include "processor/IWSSession.h"
#include "processor/messaging/ChatMutes.h"
#include "processor/messaging/ChatPush.h"
#include "processor/messaging/HistoryStore.h"
#include "processor/messaging/IMManager.h"
#include "processor/notify/PushNotificationSender.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() { return Common::SourceLogThrottle::Shared(); }

using Proto::MessageStatus;
using Proto::MessageType;

// The "conference_session_id" a transcript names; 0 when its text is no object or lacks it.
int64_t TranscriptSessionId(const std::string& text) {
    nlohmann::json doc;
    if (!Common::ParseJson(text, doc) || !doc.is_object()) return 0;
    const auto it = doc.find("conference_session_id");
    if (it == doc.end() || !it->is_number_integer()) return 0;
    return it->get<int64_t>();
}

// A message that reaches one other user outside a conference: a text, an edit, a reaction, a
// typing notice. Read receipts and deletions only touch messages the chat already holds (the
// history refuses them for a message it does not hold), whose parties have met already.
bool StartsPrivateContact(const Proto::Message& m, int64_t me) {
    return m.conference_tag.empty() && m.subscriber_id > 0 && m.subscriber_id != me &&
           m.status != MessageStatus::Read && m.status != MessageStatus::Deleted;
}

// A batch's result by the worst of its writes.
DeliveryResult ResultOf(HistoryWrite worst) {
    switch (worst) {
        case HistoryWrite::kStored: return DeliveryResult::Delivered;
        case HistoryWrite::kRefused: return DeliveryResult::Refused;
        case HistoryWrite::kFailed: break;
    }
    return DeliveryResult::NotStored;
}

}  // namespace

MessageDelivery::MessageDelivery(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(parts.clients),
      conferences_(parts.conferences),
      users_(parts.users),
      messages_(parts.messages),
      push_(parts.push),
      mainDbPath_(parts.mainDbPath),
      historyDbPath_(parts.historyDbPath),
      hooks_(parts.hooks) {}

// Who founded the conference that holds the tag now, as far as its chat goes: a stored
// conference's founder from its row, a temporary conference's own founder; -1 when none does.
int64_t MessageDelivery::ChatFounder(const std::string& tag) {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    const auto stored = db::scalar<int64_t>(
        conn, "select founder_id from conferences where tag = ? and deleted is null", tag);
    if (stored.has_value()) return *stored;
    if (!stored || !conferences_.GetConferenceTemp(ConferenceKey::Tag(tag))) return -1;
    return conferences_.GetConferenceFounder(ConferenceKey::Tag(tag));
}

// Whether `me` may delete the stored message: its author or sender, the founder of its
// conference, or a moderator there when it is a transcript; and only under the stored tag.
// Logs the refusal.
bool MessageDelivery::MayDeleteMessage(const Proto::Message& m, int64_t me) {
    const auto error = spdlog::get("Error");
    db::connection conn(db::dbms::sqlite, historyDbPath_);
    ConfigureHistoryConnection(conn);
    db::query q(conn);
    q.prepare(
        "select author_id, sender_id, conference_tag, text_value from messages where guid = ?");
    db::bind(q, m.guid);
    if (!q.step()) {
        if (error)
            Common::LogFromSource(RefusalLog(), me, *error, spdlog::level::err,
                                  "Processor::DeliveryMessages :: Delete target not found (guid: "
                                  "{0}, sender_id: {1})",
                                  m.guid, me);
        return false;
    }
    const int64_t author = q.get_int64(0);
    const int64_t sender = q.get_int64(1);
    const std::string tag = q.get_string(2);
    const std::string text = q.get_string(3);
    q.close();
    bool allowed = false;
    if (tag == m.conference_tag) {
        allowed = me == sender || me == author;
        if (!allowed && !tag.empty()) {
            allowed = ChatFounder(tag) == me;
            if (!allowed && Proto::IsTranscriptMessageText(text)) {
                // The stored member word of the live stored conference under the tag.
                allowed = (hooks_.ConferenceGrants(me, std::string_view(tag)) &
                           MemberGrant::moderator) != 0;
            }
        }
    }
    if (!allowed) {
        if (error)
            Common::LogFromSource(
                RefusalLog(), me, *error, spdlog::level::err,
                "Processor::DeliveryMessages :: Unauthorized message delete (guid: {0}, sender_id: "
                "{1}, conference: {2}) [SECURITY ALERT!]",
                m.guid, me, tag);
    }
    return allowed;
}

DeliveryReport MessageDelivery::DeliverFrom(const Client& client,
                                            const Proto::DELIVERY_MESSAGES::Command& cmd) {
    if (!WithinSizeLimit(client.id, cmd)) return {DeliveryResult::TooLarge};
    Proto::DELIVERY_MESSAGES::Command batch(cmd);
    if (const std::optional<DeliveryResult> refusal = CheckBatch(client, batch)) return {*refusal};
    const auto& list = batch.message_list;
    const bool typingOnly = !list.empty() && std::all_of(list.begin(), list.end(), [](auto& m) {
        return m.type == MessageType::Typing;
    });
    if (typingOnly) {
        messages_.Delivery(batch);
        return {DeliveryResult::Delivered};
    }
    return StoreAndSend(client, batch);
}

bool MessageDelivery::WithinSizeLimit(int64_t me,
                                      const Proto::DELIVERY_MESSAGES::Command& cmd) const {
    const uint64_t maxBytes = messages_.MaxMessageBytes();
    for (const Proto::Message& m : cmd.message_list) {
        const uint64_t size = m.text.size() + m.preview.size() + m.data.size() + m.url.size();
        if (size > maxBytes) {
            error_->error(
                "Processor::DeliveryMessages :: Message too large (guid: {0}, bytes: {1}, limit: "
                "{2}, sender_id: {3})",
                Common::EscapeForLog(m.guid), size, maxBytes, me);
            return false;
        }
    }
    return true;
}

std::optional<DeliveryResult> MessageDelivery::CheckBatch(
    const Client& client, Proto::DELIVERY_MESSAGES::Command& batch) {
    std::unordered_map<int64_t, bool> reachable;
    for (Proto::Message& m : batch.message_list) {
        if (const auto refusal = CheckSender(client, m)) return refusal;
        if (const auto refusal = CheckMessage(client, m, reachable)) return refusal;
    }
    return std::nullopt;
}

// The ids a message names are the sender's or none (then made his); the names left empty are
// his.
std::optional<DeliveryResult> MessageDelivery::CheckSender(const Client& client,
                                                           Proto::Message& m) const {
    const int64_t me = client.id;
    if ((m.author_id != 0 && m.author_id != me) || (m.sender_id != 0 && m.sender_id != me)) {
        Common::LogFromSource(
            RefusalLog(), me, *error_, spdlog::level::err,
            "Processor::DeliveryMessages :: Possible SPOOFING ATTACK (msg.author_id: {0}, "
            "msg.sender_id: {1}, but session's client id: {2}) [SECURITY ALERT!]",
            m.author_id, m.sender_id, me);
        return DeliveryResult::ForeignSender;
    }
    m.author_id = me;
    m.sender_id = me;
    if (m.author_name.empty()) m.author_name = client.name;
    if (m.sender_name.empty()) m.sender_name = client.name;
    return std::nullopt;
}

// What the message is: a typing event only as new, to a recipient the sender may reach, into a
// conference he is a member of, a transcript of the conference's running session, a deletion
// he may make.
std::optional<DeliveryResult> MessageDelivery::CheckMessage(
    const Client& client, const Proto::Message& m, std::unordered_map<int64_t, bool>& reachable) {
    const int64_t me = client.id;
    const auto mayReach = [&](int64_t to) {
        const auto [it, fresh] = reachable.try_emplace(to, false);
        if (fresh) it->second = hooks_.MayStartContact(client, to);
        return it->second;
    };
    if (m.type == MessageType::Typing && m.status != MessageStatus::New) {
        Common::LogFromSource(
            RefusalLog(), me, *error_, spdlog::level::err,
            "Processor::DeliveryMessages :: Invalid typing event (author_id: {0}, sender_id: "
            "{1}, session client id: {2}) [SECURITY ALERT!]",
            m.author_id, m.sender_id, me);
        return DeliveryResult::Refused;
    }
    if (StartsPrivateContact(m, me) && !mayReach(m.subscriber_id)) {
        Common::LogFromSource(
            RefusalLog(), me, *error_, spdlog::level::warn,
            "Processor::DeliveryMessages :: Recipient not reachable by the sender "
            "(sender_id: {0}, subscriber_id: {1})",
            me, m.subscriber_id);
        return DeliveryResult::Refused;
    }
    if (!m.conference_tag.empty() &&
        !conferences_.IsConferenceMember(ConferenceKey::Tag(m.conference_tag), me)) {
        Common::LogFromSource(
            RefusalLog(), me, *error_, spdlog::level::err,
            "Processor::DeliveryMessages :: Sending message NOT from conference's MEMBER. "
            "Possible SPOOFING ATTACK (msg.sender_id: {0}, conference.tag: {1}) [SECURITY "
            "ALERT!]",
            m.sender_id, m.conference_tag);
        return DeliveryResult::Refused;
    }
    if (Proto::IsTranscriptMessage(m) && m.status != MessageStatus::Deleted) {
        const int64_t supplied = TranscriptSessionId(m.text);
        const int64_t active = hooks_.ActiveConferenceSession(m.conference_tag);
        if (supplied < 1 || supplied != active) {
            Common::LogFromSource(
                RefusalLog(), me, *error_, spdlog::level::err,
                "Processor::DeliveryMessages :: Transcript conference session mismatch "
                "(conference: {0}, supplied_session_id: {1}, active_session_id: {2}, "
                "sender_id: {3})",
                m.conference_tag, supplied, active, me);
            return DeliveryResult::Refused;
        }
    }
    if (m.status == MessageStatus::Deleted && !MayDeleteMessage(m, me)) {
        return DeliveryResult::Refused;
    }
    return std::nullopt;
}

DeliveryReport MessageDelivery::StoreAndSend(const Client& client,
                                             const Proto::DELIVERY_MESSAGES::Command& batch) {
    const int64_t me = client.id;
    const auto& list = batch.message_list;
    // The blobs the batch links are claimed until its messages are stored and their links
    // opened: a deletion running meanwhile keeps them, and a batch linking a blob whose
    // removal has begun is refused rather than stored with a link to nothing. Claimed before
    // the batch's own deletions, which so keep what its new messages link.
    const std::shared_ptr<void> links = hooks_.ClaimLinks(list);
    if (!links) {
        Common::LogFromSource(RefusalLog(), me, *error_, spdlog::level::warn,
                              "Processor::DeliveryMessages :: A linked blob is being removed; "
                              "batch refused (sender_id: {0})",
                              me);
        return {DeliveryResult::Refused};
    }

    // Deletions take the blobs their stored texts link, read while the history still holds
    // them and removed only once the deletion is stored: one whose write fails keeps its
    // message, which still links them.
    DeliveryHooks::DeletedLinks deletedLinks = hooks_.StoredContentOfDeletedMessages(batch);
    std::unordered_set<std::string> deletionsStored;

    // Guids stored before this batch: a re-sent message is delivered again but not pushed.
    const std::unordered_set<std::string> alreadyStored = StoredBefore(list);
    // Links in the texts open their blobs to the chat once the message is stored, before it is
    // sent: a message whose write failed opens nothing, and is pushed to nobody. A message
    // whose links could not be opened fares as one whose write failed: sent and pushed to
    // nobody, and told as not stored; its row stays, and keeps what it links from the start-up's
    // clean-up. With push off nothing is planned: the texts of the batch are not read for
    // notices.
    const bool pushing = push_.Enabled();
    std::vector<Proto::Message> written;
    BatchWrite writes = messages_.Delivery(batch, [&, pushing](const Proto::Message& m) {
        if (!hooks_.AttachStoredContentToMessage(m, client.grants)) {
            error_->error(
                "Processor::DeliveryMessages :: The links of a stored message could not be "
                "opened; not delivered (guid: {0}, sender_id: {1})",
                Common::EscapeForLog(m.guid), me);
            return false;
        }
        if (m.status == MessageStatus::Deleted) deletionsStored.insert(m.guid);
        if (pushing) written.push_back(m);
        return true;
    });
    std::erase_if(deletedLinks,
                  [&](const auto& link) { return !deletionsStored.contains(link.second); });
    hooks_.DeleteStoredContentOfDeletedMessages(deletedLinks);
    SendPushes(written, me, alreadyStored, pushing);
    DeliveryReport report{ResultOf(writes.Worst()), writes.stored};
    report.refused = std::move(writes.refused);
    report.notStored = std::move(writes.failed);
    return report;
}

std::unordered_set<std::string> MessageDelivery::StoredBefore(
    const std::vector<Proto::Message>& list) const {
    std::unordered_set<std::string> alreadyStored;
    db::connection conn(db::dbms::sqlite, historyDbPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);
    db::query q(conn);
    q.prepare("select id from messages where guid = ?");
    for (const auto& m : list) {
        if (m.type == MessageType::Typing || m.guid.empty() ||
            m.status > MessageStatus::Delivered || Proto::IsTranscriptMessage(m) ||
            Proto::IsReactionMessage(m))
            continue;
        db::bind(q, m.guid);
        if (q.step()) alreadyStored.insert(m.guid);
        (void)q.reset();  // a failed look-up finds nothing: the message counts as new
    }
    return alreadyStored;
}

void MessageDelivery::SendPushes(const std::vector<Proto::Message>& written, int64_t me,
                                 const std::unordered_set<std::string>& alreadyStored,
                                 bool pushing) {
    std::vector<ChatPushNotice> notices;
    if (pushing) {
        const ChatMutes mutes(clients_, mainDbPath_);
        notices = PlanChatPushes(written, me, alreadyStored, clients_, conferences_, users_,
                                 [&](int64_t owner, std::string_view type, std::string_view key) {
                                     return mutes.IsMuted(owner, type, key);
                                 });
    }
    for (const auto& n : alreadyStored)
        Common::LogFromSource(RefusalLog(), me, *system_, spdlog::level::info,
                              "DeliveryMessages skip push for existing message guid: {0}", n);
    for (const ChatPushNotice& n : notices) {
        const nlohmann::json data = {{"author", n.author},
                                     {"author_name", n.author},
                                     {"conference", n.conference_name},
                                     {"conference_name", n.conference_name},
                                     {"message", n.body},
                                     {"message_id", n.guid},
                                     {"conference_tag", n.conference_tag}};
        push_.SendToClientAsync(mainDbPath_, n.recipient, n.title, n.body, "/", "message", data);
    }
}

void MessageDelivery::DeliverFromSession(const std::shared_ptr<IWSSession>& session,
                                         const Proto::DELIVERY_MESSAGES::Command& cmd) {
    const Client client = clients_.GetClient(session);
    if (client.id == -1) {
        Common::LogFromSource(
            RefusalLog(), LogSource(session.get()), *error_, spdlog::level::err,
            "Processor::DeliveryMessages :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    (void)DeliverFrom(client, cmd);  // a refusal is logged; the client is not told
}

DeliveryReport MessageDelivery::DeliverAs(int64_t userId,
                                          const Proto::DELIVERY_MESSAGES::Command& cmd) {
    const Client user = users_.GetClient(userId);
    if (user.id == -1) return {DeliveryResult::Refused};
    return DeliverFrom(user, cmd);
}

}  // namespace Processor
