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
#include "processor/messaging/HistoryLoad.h"
#include "processor/messaging/HistoryStore.h"
#include "processor/messaging/IMManager.h"
#include "processor/messaging/SessionRefusal.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadMessages.h"

namespace Processor {
namespace {

using Proto::MessageStatus;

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

constexpr uint32_t kMaxPage = 100;
// A page is chosen by the keys of its rows (small, so that the sort behind "order by" holds no
// message text); the rows are then read one at a time.
constexpr std::string_view kKeys = "select id, dt, guid from messages where ";
constexpr std::string_view kRow =
    "select guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
    "data_preview, data_url, status from messages where id = ?";
// What a message costs in the answer beyond its texts (keys, numbers, quotes).
constexpr uint64_t kMessageOverhead = 200;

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
    s.Add("select * from (").Add(kKeys).Add("sender_id = ? and subscriber_id = ?");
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
        // The chat's total is kept per pair of users (the lower id first) as messages change.
        chat.count.Add("select n from message_counts_private where low_id = ? and high_id = ?")
            .Bind(std::min(user, r.contact_id))
            .Bind(std::max(user, r.contact_id));
    } else if (r.contact_id == 0 && !r.conference_tag.empty()) {
        chat.key = "conf:" + r.conference_tag;
        for (const auto& tag : conferences) chat.allowed = chat.allowed || tag == r.conference_tag;
        chat.page.Add(kKeys).Add("conference_tag = ?").Bind(r.conference_tag);
        AddCursor(chat.page, r);
        chat.page.Add(" order by dt desc, guid desc limit ?").Bind(fetch);
        chat.count.Add("select n from message_counts_conference where conference_tag = ?")
            .Bind(r.conference_tag);
    }
    return chat;
}

// Synchronising and full loads continue below the oldest message of the previous answer: in
// their order (time, then row id) that is below its time, or at its time with a smaller row
// id. An unknown guid continues below the time alone.
void AddLoadCursor(Statement& s, db::connection& conn, const Proto::LOAD_MESSAGES::Command& r) {
    if (r.before_dt == 0) return;
    const auto before = static_cast<int64_t>(r.before_dt);
    int64_t id = 0;
    if (!r.before_guid.empty()) {
        db::query q(conn);
        q.prepare("select id from messages where guid = ?");
        db::bind(q, r.before_guid);
        if (q.step()) id = q.get_int64(0);
    }
    if (id > 0) {
        s.Add(" and dt <= ? and (dt < ? or id < ?)").Bind(before).Bind(before).Bind(id);
    } else {
        s.Add(" and dt < ?").Bind(before);
    }
}

// One stored row read by its id: the message as the answer shows it before the chat partner is
// put in subscriber_id, and the stored status and text.
struct Row {
    Proto::Message m;
    MessageStatus stored = MessageStatus::New;
    std::string text;
};

bool ReadRow(db::query& q, int64_t id, Row& row) {
    db::bind(q, id);
    const bool found = q.step();
    if (found) {
        Proto::Message& m = row.m;
        m.guid = q.get_string(0);
        m.dt = q.get_int64(1);
        m.type = static_cast<Proto::MessageType>(q.get_int32(2));
        m.author_id = q.get_int64(3);
        m.sender_id = q.get_int64(4);
        m.subscriber_id = q.get_int64(5);
        m.conference_tag = q.get_string(6);
        row.text = q.get_string(7);
        m.preview = q.get_string(8);
        m.url = q.get_string(9);
        row.stored = static_cast<MessageStatus>(q.get_int32(10));
    }
    (void)q.reset();
    return found;
}

// The plan lines of one prepared statement, as EXPLAIN QUERY PLAN gives them.
void AddPlan(db::connection& conn, const Statement& s, std::vector<std::string>& lines) {
    Statement explain = s;
    explain.sql = "explain query plan " + s.sql;
    db::query q(conn);
    explain.Prepare(q);
    while (q.step()) lines.push_back(q.get_string(3));
    q.close();
}

}  // namespace

std::vector<std::string> ExplainHistoryPage(db::connection& conn,
                                            const Proto::LOAD_MESSAGES::Command& r,
                                            int64_t user) {
    const uint32_t pageSize = r.limit <= kMaxPage ? r.limit : kMaxPage;
    const Chat chat = ChooseChat(r, user, {r.conference_tag}, pageSize + 1);
    std::vector<std::string> lines;
    AddPlan(conn, chat.page, lines);
    AddPlan(conn, chat.count, lines);
    return lines;
}

void IMManager::LoadMessages(const std::shared_ptr<IWSSession>& session,
                             const Proto::LOAD_MESSAGES::Command& r) {
    if (!LoggedOnOrRefused(clients_, session, "Processor::LoadMessages")) return;
    const int64_t user = clients_.GetId(session);
    const bool sync = r.from_dt != 0;
    const bool paged = !sync && r.limit != 0;
    const bool latest = !sync && r.latest_per_chat != 0;
    const uint32_t pageSize = r.limit <= kMaxPage ? r.limit : kMaxPage;
    // Every answer is a page: at most this many messages and, beyond its first message, bytes.
    const uint32_t maxRows = paged ? pageSize : loadMaxRows_;
    const uint64_t maxBytes = loadMaxBytes_;
    const std::vector<std::string> conferences = conferences_.GetMembersConferences(user);

    db::connection conn(db::dbms::sqlite, historyPath_, db::reuse::thread);
    ConfigureHistoryConnection(conn);

    Statement s;
    Chat chat;
    Proto::DELIVERY_MESSAGES::HistoryPage page;
    page.request_id = r.request_id;
    if (sync) {
        const auto from = static_cast<int64_t>(r.from_dt);
        s.Add("select id from messages where (dt > ? or modify_dt > ?) and (subscriber_id = ? "
              "or sender_id = ? or conference_tag");
        s.Bind(from).Bind(from).Bind(user).Bind(user).In(conferences).Add(")");
    } else if (!paged) {
        s.Add(latest ? "select id, sender_id, subscriber_id, conference_tag, status"
                     : "select id");
        s.Add(" from messages where (subscriber_id = ? or sender_id = ? or conference_tag");
        s.Bind(user).Bind(user).In(conferences).Add(")");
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
    if (!paged) {
        AddLoadCursor(s, conn, r);
        s.Add(" order by dt desc, id desc");
        // One row more than an answer takes tells that more are left; a latest-per-chat load
        // reads every key, as any row may open a chat not seen yet.
        if (!latest) s.Add(" limit ?").Bind(static_cast<int64_t>(maxRows) + 1);
    }

    Proto::DELIVERY_MESSAGES::Command answer;
    std::vector<Proto::Message> received;  // waiting for the loader until now
    std::unordered_set<std::string> seenChats;
    uint64_t bytes = 0;
    bool cut = false;
    const bool query = !paged || chat.allowed;
    db::query keys(conn);
    db::query row(conn);
    if (query) {
        (paged ? chat.page : s).Prepare(keys);
        row.prepare(std::string(kRow));
    }
    while (query && keys.step()) {
        if (answer.message_list.size() >= maxRows) {
            cut = true;
            break;
        }
        const int64_t id = keys.get_int64(0);
        std::string key;
        if (latest) {
            const std::string tag = keys.get_string(3);
            const int64_t sender = keys.get_int64(1);
            key = !tag.empty() ? "conf:" + tag
                               : "dm:" + std::to_string(sender == user ? keys.get_int64(2) : sender);
            if (static_cast<MessageStatus>(keys.get_int32(4)) == MessageStatus::Deleted ||
                seenChats.count(key) != 0)
                continue;
        }
        Row read;
        if (!ReadRow(row, id, read)) continue;  // removed since the keys were read
        if (latest) {
            if (Proto::IsTranscriptMessageText(read.text) || Proto::IsReactionMessageText(read.text))
                continue;
            seenChats.insert(key);
        }
        Proto::Message& m = read.m;
        const MessageStatus stored = read.stored;
        m.author_name = users_.GetName(m.author_id);
        m.sender_name = users_.GetName(m.sender_id);
        if (!m.conference_tag.empty())
            m.conference_name =
                conferences_.GetConferenceName(ConferenceKey::Tag(m.conference_tag));
        m.status = std::max(stored, MessageStatus::Delivered);
        if (stored != MessageStatus::Deleted) {
            m.text = std::move(read.text);
        } else {
            m.preview.clear();
            m.url.clear();
        }
        const uint64_t size = kMessageOverhead + m.guid.size() + m.text.size() +
                              m.preview.size() + m.url.size() + m.author_name.size() +
                              m.sender_name.size() + m.conference_tag.size() +
                              m.conference_name.size();
        if (!answer.message_list.empty() && bytes + size > maxBytes) {
            cut = true;
            break;
        }
        bytes += size;
        // Marked delivered only when the loader is the recipient (a sender reading his own
        // history delivers nothing), and only what this answer carries.
        if (stored != MessageStatus::Deleted && stored <= MessageStatus::Sent &&
            m.conference_tag.empty() && m.subscriber_id == user)
            received.push_back(m);
        if (!m.conference_tag.empty()) {
            m.subscriber_id = 0;
        } else if (m.subscriber_id == user) {
            m.subscriber_id = m.sender_id;
        }
        answer.message_list.push_back(std::move(m));
    }
    keys.close();
    row.close();

    // After the read has ended, so that each mark is a write of its own; the send time stays.
    Packs notices;
    for (const auto& m : received) {
        if (MarkDelivered(conn, m.guid, user))
            CollectNoticesPack(m, MessageStatus::Delivered, false, notices);
    }
    std::reverse(answer.message_list.begin(), answer.message_list.end());
    page.has_more = cut;
    page.count = answer.message_list.size();
    // A synchronising or full load that was cut, or that continues an earlier answer, tells
    // with its page whether more is left; one that fits as it is answers as it always did.
    if (paged || cut || r.before_dt != 0) {
        session->write(answer.SerializePaged(page));
    } else if (!answer.message_list.empty()) {
        session->write(answer.Serialize());
    }
    SendNotices(notices, clients_);
}

}  // namespace Processor
