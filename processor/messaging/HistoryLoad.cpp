// History loads: synchronising, full, and one page of one chat.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/IWSSession.h"
#include "processor/messaging/DeliveryPacks.h"
#include "processor/messaging/HistoryStore.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadMessages.h"

namespace Processor {
namespace {

using Proto::MessageStatus;

constexpr uint32_t kMaxPage = 100;
constexpr std::string_view kColumns =
    "select guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
    "data_preview, data_url, status, id from messages where ";

// A statement's text and its values, built together so that every outside value is a bound
// parameter.
struct Statement {
    std::string sql;
    std::vector<std::variant<int64_t, std::string>> values;

    Statement& Add(std::string_view text) {
        sql += text;
        return *this;
    }
    template <typename T>
    Statement& Bind(T value) {
        if constexpr (std::is_integral_v<T>) {
            values.emplace_back(static_cast<int64_t>(value));
        } else {
            values.emplace_back(std::string(value));
        }
        return *this;
    }
    // " in (?, ?, ...)" over the texts; an empty list matches nothing.
    Statement& In(const std::vector<std::string>& texts) {
        sql += " in (";
        for (size_t i = 0; i < texts.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
            Bind(texts[i]);
        }
        sql += ")";
        return *this;
    }
    void Prepare(db::query& q) const {
        q.prepare(sql);
        for (size_t i = 0; i < values.size(); ++i) {
            std::visit([&](const auto& v) { db::bind_value(q, i, v); }, values[i]);
        }
    }
};

// Messages older than the cursor. (dt < b or (dt = b and guid < g)) is written with a bound on
// dt first, so that the index's range on dt serves it.
void AddCursor(Statement& s, const Proto::LOAD_MESSAGES::Command& r) {
    if (r.before_dt == 0) return;
    const auto before = static_cast<int64_t>(r.before_dt);
    if (r.before_guid.empty()) {
        s.Add(" and dt < ?").Bind(before);
    } else {
        s.Add(" and dt <= ? and (dt < ? or guid < ?)").Bind(before).Bind(before).Bind(
            r.before_guid);
    }
}

// One side of a private chat, newest first, at most `limit` rows.
void AddPrivateSide(Statement& s, int64_t from, int64_t to, const Proto::LOAD_MESSAGES::Command& r,
                    uint32_t limit) {
    s.Add("select * from (").Add(kColumns).Add("sender_id = ? and subscriber_id = ?");
    s.Bind(from).Bind(to);
    AddCursor(s, r);
    s.Add(" order by dt desc, guid desc limit ?)").Bind(limit);
}

struct Chat {
    bool allowed = false;
    std::string key;
    Statement page;
    Statement count;
};

Chat ChooseChat(const Proto::LOAD_MESSAGES::Command& r, int64_t user,
                const std::vector<std::string>& conferences, uint32_t fetch) {
    Chat chat;
    if (r.contact_id >= 1 && r.conference_tag.empty()) {
        chat.key = "dm:" + std::to_string(r.contact_id);
        chat.allowed = r.contact_id != user;
        // Each direction reads its own index range; the union is cut to the page again.
        AddPrivateSide(chat.page, user, r.contact_id, r, fetch);
        chat.page.Add(" union all ");
        AddPrivateSide(chat.page, r.contact_id, user, r, fetch);
        chat.page.Add(" order by dt desc, guid desc limit ?").Bind(fetch);
        chat.count
            .Add(
                "select count(*) from messages where ((sender_id = ? and subscriber_id = ?) or "
                "(sender_id = ? and subscriber_id = ?)) and status != 6 and type != 14")
            .Bind(user)
            .Bind(r.contact_id)
            .Bind(r.contact_id)
            .Bind(user);
    } else if (r.contact_id == 0 && !r.conference_tag.empty()) {
        chat.key = "conf:" + r.conference_tag;
        for (const auto& tag : conferences) chat.allowed = chat.allowed || tag == r.conference_tag;
        chat.page.Add(kColumns).Add("conference_tag = ?").Bind(r.conference_tag);
        AddCursor(chat.page, r);
        chat.page.Add(" order by dt desc, guid desc limit ?").Bind(fetch);
        chat.count
            .Add(
                "select count(*) from messages where conference_tag = ? and status != 6 and "
                "type != 14")
            .Bind(r.conference_tag);
    }
    return chat;
}

}  // namespace

void IMManager::LoadMessages(const std::shared_ptr<IWSSession>& session,
                             const Proto::LOAD_MESSAGES::Command& r) {
    const int64_t user = clients_.GetId(session);
    const bool sync = r.from_dt != 0;
    const bool paged = !sync && r.limit != 0;
    const bool latest = !sync && r.latest_per_chat != 0;
    const uint32_t pageSize = r.limit <= kMaxPage ? r.limit : kMaxPage;
    const std::vector<std::string> conferences = conferences_.GetMembersConferences(user);

    db::connection conn(db::dbms::sqlite, historyPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);

    Statement s;
    Chat chat;
    Proto::DELIVERY_MESSAGES::HistoryPage page;
    page.request_id = r.request_id;
    if (sync) {
        const auto from = static_cast<int64_t>(r.from_dt);
        s.Add(kColumns).Add("(dt > ? or modify_dt > ?) and (subscriber_id = ? or sender_id = ? or "
                            "conference_tag");
        s.Bind(from).Bind(from).Bind(user).Bind(user).In(conferences).Add(") order by dt desc, id desc");
    } else if (!paged) {
        s.Add(kColumns).Add("subscriber_id = ? or sender_id = ? or conference_tag");
        s.Bind(user).Bind(user).In(conferences).Add(" order by dt desc, id desc");
    } else {
        chat = ChooseChat(r, user, conferences, pageSize + 1);
        page.chat_key = chat.key;
        if (chat.allowed) {
            db::query count(conn);
            chat.count.Prepare(count);
            if (count.step()) page.total_count = static_cast<uint64_t>(std::max<int64_t>(0, count.get_int64(0)));
            count.close();
        }
    }

    Proto::DELIVERY_MESSAGES::Command answer;
    std::vector<Proto::Message> received;  // waiting for the loader until now
    std::unordered_set<std::string> seenChats;
    const bool query = !paged || chat.allowed;
    db::query q(conn);
    if (query) (paged ? chat.page : s).Prepare(q);
    while (query && q.step()) {
        if (paged && answer.message_list.size() >= pageSize) {
            page.has_more = true;
            break;
        }
        Proto::Message m;
        m.guid = q.get_string(0);
        m.dt = q.get_int64(1);
        m.type = static_cast<Proto::MessageType>(q.get_int32(2));
        m.author_id = q.get_int64(3);
        m.author_name = users_.GetName(m.author_id);
        m.sender_id = q.get_int64(4);
        m.sender_name = users_.GetName(m.sender_id);
        m.subscriber_id = q.get_int64(5);
        m.conference_tag = q.get_string(6);
        if (!m.conference_tag.empty())
            m.conference_name = conferences_.GetConferenceName(m.conference_tag);
        const auto stored = static_cast<MessageStatus>(q.get_int32(10));
        m.status = std::max(stored, MessageStatus::Delivered);
        const std::string text = q.get_string(7);
        if (latest) {
            const std::string key =
                !m.conference_tag.empty()
                    ? "conf:" + m.conference_tag
                    : "dm:" + std::to_string(m.sender_id == user ? m.subscriber_id : m.sender_id);
            if (stored == MessageStatus::Deleted || Proto::IsTranscriptMessageText(text) ||
                Proto::IsReactionMessageText(text) || !seenChats.insert(key).second)
                continue;
        }
        if (stored != MessageStatus::Deleted) {
            m.text = text;
            m.preview = q.get_string(8);
            m.url = q.get_string(9);
            // Marked delivered only when the loader is the recipient: a sender reading his own
            // history delivers nothing.
            if (stored <= MessageStatus::Sent && m.conference_tag.empty() &&
                m.subscriber_id == user)
                received.push_back(m);
        }
        if (!m.conference_tag.empty()) {
            m.subscriber_id = 0;
        } else if (m.subscriber_id == user) {
            m.subscriber_id = m.sender_id;
        }
        answer.message_list.push_back(std::move(m));
    }
    q.close();

    // After the read has ended, so that each mark is a write of its own; the send time stays.
    Packs notices;
    for (const auto& m : received) {
        if (MarkDelivered(conn, m.guid, user))
            CollectNoticesPack(m, MessageStatus::Delivered, false, notices);
    }
    std::reverse(answer.message_list.begin(), answer.message_list.end());
    if (paged) {
        page.count = answer.message_list.size();
        session->write(answer.SerializePaged(page));
    } else if (!answer.message_list.empty()) {
        session->write(answer.Serialize());
    }
    SendNotices(notices, clients_);
}

}  // namespace Processor
