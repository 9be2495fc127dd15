#include "processor/messaging/ChatPush.h"

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Utf8.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/Message.h"

namespace Processor {
namespace {

using Proto::MessageStatus;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A line without its heading, quote and list markers.
std::string_view StripMarkers(std::string_view line) {
    for (bool again = true; again;) {
        again = false;
        while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
        size_t n = 0;
        while (n < line.size() && line[n] == '#') ++n;
        if (n == 0 && !line.empty() && (line[0] == '>' || line[0] == '-' || line[0] == '*' ||
                                        line[0] == '+'))
            n = 1;
        if (n == 0) {
            while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
            n = (n > 0 && n < line.size() && (line[n] == '.' || line[n] == ')')) ? n + 1 : 0;
        }
        if (n > 0 && (n == line.size() || IsSpace(line[n]))) {
            line.remove_prefix(n);
            again = true;
        }
    }
    return line;
}

// Links and images become their text; emphasis and code marks go.
std::string Unwrap(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if ((c == '[' || (c == '!' && i + 1 < line.size() && line[i + 1] == '['))) {
            const size_t open = c == '[' ? i : i + 1;
            const size_t close = line.find("](", open);
            const size_t end = close == std::string_view::npos ? close : line.find(')', close);
            if (end != std::string_view::npos) {
                out += line.substr(open + 1, close - open - 1);
                i = end;
                continue;
            }
        }
        if (c == '*' || c == '_' || c == '~' || c == '`') continue;
        out.push_back(c);
    }
    return out;
}

// The text a notice shows of one message.
std::string PlainText(const Proto::Message& m) {
    if (m.text.empty()) return std::string(kNewMessageText);
    std::string source = m.text;
    nlohmann::json doc;
    if (Common::ParseJson(m.text, doc) && doc.is_object()) {
        for (const char* key : {"message", "preview"}) {
            const auto it = doc.find(key);
            if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                source = it->get<std::string>();
                break;
            }
        }
    }
    std::string plain = PushPlainText(source);
    return plain.empty() ? std::string(kNewMessageText) : plain;
}

}  // namespace

std::string PushPlainText(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = Unwrap(StripMarkers(text.substr(start, end - start)));
        std::string collapsed;
        for (char c : line) {
            if (IsSpace(c)) {
                if (!collapsed.empty() && collapsed.back() != ' ') collapsed.push_back(' ');
            } else {
                collapsed.push_back(c);
            }
        }
        while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        if (!collapsed.empty()) {
            if (!out.empty()) out += " · ";
            out += collapsed;
        }
        start = end + 1;
    }
    return out;
}

std::string CutPushBody(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = 0;
    while (cut < limit) {
        const size_t n = Common::Utf8Length(text, cut);
        const size_t step = n == 0 ? 1 : n;  // a stray byte is one character of its own
        if (cut + step > limit) break;
        cut += step;
    }
    return std::string(text.substr(0, cut)) + "...";
}

std::vector<ChatPushNotice> PlanChatPushes(const std::vector<Proto::Message>& batch, int64_t me,
                                           const std::unordered_set<std::string>& alreadyStored,
                                           const ClientContainer& clients,
                                           const ConferenceContainer& conferences,
                                           const UserList& users, const MuteLookup& muted) {
    std::vector<ChatPushNotice> out;
    for (const Proto::Message& m : batch) {
        if (m.type == Proto::MessageType::Typing || m.status > MessageStatus::Delivered ||
            Proto::IsTranscriptMessage(m) || Proto::IsReactionMessage(m))
            continue;
        if (alreadyStored.count(m.guid) != 0) continue;
        const int64_t authorId = m.author_id != 0 ? m.author_id : me;
        const std::string author = !m.author_name.empty() ? m.author_name : users.GetName(authorId);
        const std::string authorKey = std::to_string(authorId);
        std::string title;
        if (!m.conference_name.empty()) {
            title = author.empty() ? m.conference_name : author + " @ " + m.conference_name;
        } else {
            title = author.empty() ? std::string(kNewMessageText) : author;
        }
        const std::string body = CutPushBody(PlainText(m));

        std::vector<int64_t> recipients;
        const bool direct = m.subscriber_id > 0 && m.subscriber_id != me;
        if (direct) {
            recipients.push_back(m.subscriber_id);
        } else if (!m.conference_tag.empty()) {
            for (const auto& member : conferences.GetMembers(m.conference_tag)) {
                if (member.id != me) recipients.push_back(member.id);
            }
        }
        for (const int64_t r : recipients) {
            if (!clients.GetCommandSessions(r).empty()) continue;  // online: delivered instead
            if (muted(r, "contact", authorKey)) continue;
            if (!direct && muted(r, "conference", m.conference_tag)) continue;
            out.push_back({r, title, body, author, m.guid, m.conference_tag, m.conference_name});
        }
    }
    return out;
}

}  // namespace Processor
