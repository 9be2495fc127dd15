#include "processor/messaging/ChatPush.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "common/JsonParse.h"
#include "common/Utf8.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/Message.h"

namespace Processor {
namespace {

using Proto::MessageStatus;

// The classic locale's white space.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The markup rewrites of one line, in the order they must run: images are captioned before the
// attachment patterns see them, attachments before plain links, bold before italics.
struct Rewrite {
    std::regex pattern;
    const char* replacement;
};

const std::vector<Rewrite>& Rewrites() {
    static const std::vector<Rewrite> rewrites = [] {
        const auto exact = std::regex::ECMAScript;
        const auto icase = std::regex::ECMAScript | std::regex::icase;
        std::vector<Rewrite> r;
        r.push_back(
            {std::regex(R"(^[[:space:]]*(#{1,6}|[-*+]|[0-9]+[.)])[[:space:]]+)", exact), ""});
        r.push_back({std::regex(R"(!\[([^\]]*)\]\([^)]+\))", exact), "Фото: $1"});
        r.push_back({std::regex(R"(\[Video:\s*([^\]]+)\]\([^)]+\))", icase), "Видео: $1"});
        r.push_back({std::regex(R"(\[Audio:\s*([^\]]+)\]\([^)]+\))", icase), "Аудио: $1"});
        r.push_back({std::regex(R"(\[File:\s*([^\]]+)\]\([^)]+\))", icase), "Файл: $1"});
        r.push_back({std::regex(R"(\[([^\]]+)\]\([^)]+\))", exact), "$1"});
        r.push_back({std::regex(R"(\*\*([^*]+)\*\*)", exact), "$1"});
        r.push_back({std::regex(R"(__([^_]+)__)", exact), "$1"});
        r.push_back({std::regex(R"(~~([^~]+)~~)", exact), "$1"});
        r.push_back({std::regex(R"(`+([^`]+)`+)", exact), "$1"});
        r.push_back({std::regex(R"(\*([^*]+)\*)", exact), "$1"});
        r.push_back({std::regex(R"([[:space:]]+)", exact), " "});
        return r;
    }();
    return rewrites;
}

// The standard library's matcher recurses once per character of a match, so a line is cut
// before the patterns see it: a notice shows a few hundred bytes at most, and a line of chat
// text this long would otherwise cost the calling thread's stack.
constexpr size_t kMaxLineBytes = 2048;

std::string_view CutLine(std::string_view line) {
    if (line.size() <= kMaxLineBytes) return line;
    size_t cut = kMaxLineBytes;
    while (cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut);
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
        std::string_view view = Trim(text.substr(start, end - start));
        start = end + 1;
        while (!view.empty() && view.front() == '>') view = Trim(view.substr(1));
        if (view.substr(0, 3) == "```") continue;  // a code fence
        std::string line(CutLine(view));
        for (const Rewrite& r : Rewrites())
            line = std::regex_replace(line, r.pattern, r.replacement);
        const std::string_view plain = Trim(line);
        if (plain.empty()) continue;
        if (!out.empty()) out += " · ";
        out += plain;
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
