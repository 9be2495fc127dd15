#include "processor/messaging/ChatPush.h"

#include <nlohmann/json.hpp>
#include <optional>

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

// The markup rewrites of one line run as passes in a fixed order: list markers, images before
// the attachment links see them, attachments before plain links, bold before italics, white
// space last. Each pass is one left-to-right scan: at every position it tries its one form,
// and on a match writes the replacement and goes on after the match. The position of the next
// closing character only moves forwards, so a line of openers without closers costs one scan,
// not one scan per opener.

// The next position at or after `from` holding `c` (the line's size when none), remembered
// between calls whose `from` only grows.
class NextOf {
public:
    NextOf(std::string_view line, char c) : line_(line), c_(c) {}
    size_t From(size_t from) {
        if (!valid_ || found_ < from) {
            found_ = from >= line_.size() ? std::string_view::npos : line_.find(c_, from);
            if (found_ == std::string_view::npos) found_ = line_.size();
            valid_ = true;
        }
        return found_;
    }

private:
    std::string_view line_;
    char c_;
    bool valid_ = false;
    size_t found_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (Lower(s[at + i]) != word[i]) return false;
    }
    return true;
}

// A heading ("#" to "######"), bullet ("-", "*", "+") or number ("12." or "12)") marker at the
// start of the line, with the white space after it, removed.
std::string DropListMarker(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t end = i;
    if (end < line.size() && line[end] == '#') {
        while (end < line.size() && line[end] == '#') ++end;
        if (end - i > 6) return std::string(line);
    } else if (end < line.size() && (line[end] == '-' || line[end] == '*' || line[end] == '+')) {
        ++end;
    } else if (end < line.size() && IsDigit(line[end])) {
        while (end < line.size() && IsDigit(line[end])) ++end;
        if (end == line.size() || (line[end] != '.' && line[end] != ')')) return std::string(line);
        ++end;
    } else {
        return std::string(line);
    }
    if (end == line.size() || !IsSpace(line[end])) return std::string(line);
    while (end < line.size() && IsSpace(line[end])) ++end;
    return std::string(line.substr(end));
}

// "<prefix>[<caption>](<target>)" forms: `prefix` is "!" for images and empty for links;
// `keyword` ("video:" and the like, any letter case), when given, must open the caption and
// is followed by optional white space; the caption runs to the first "]" and is not empty,
// the target to the first ")" and is not empty. Written as `label` followed by the caption
// (the caption after the keyword's white space).
std::string RewriteLinks(std::string_view line, std::string_view prefix, std::string_view keyword,
                         std::string_view label, bool captionMayBeEmpty) {
    std::string out;
    out.reserve(line.size());
    NextOf closeBracket(line, ']');
    NextOf closeParen(line, ')');
    const size_t open = prefix.size();  // where "[" stands relative to the match start
    size_t i = 0;
    size_t copied = 0;
    while (i < line.size()) {
        if (line[i] != (prefix.empty() ? '[' : prefix[0]) ||
            (!prefix.empty() && (i + 1 >= line.size() || line[i + 1] != '['))) {
            ++i;
            continue;
        }
        size_t caption = i + open + 1;
        if (!keyword.empty()) {
            if (!StartsWithNoCase(line, caption, keyword)) {
                ++i;
                continue;
            }
            caption += keyword.size();
            const size_t spaces = caption;
            while (caption < line.size() && IsSpace(line[caption])) ++caption;
            // The caption takes back the last white space when nothing else is left for it.
            if (caption > spaces && caption < line.size() && line[caption] == ']') --caption;
        }
        const size_t close = closeBracket.From(caption);
        const bool captionOk = captionMayBeEmpty || close > caption;
        if (close >= line.size() || !captionOk || close + 1 >= line.size() ||
            line[close + 1] != '(') {
            ++i;
            continue;
        }
        const size_t paren = closeParen.From(close + 2);
        if (paren >= line.size() || paren == close + 2) {
            ++i;
            continue;
        }
        out.append(line.substr(copied, i - copied));
        out.append(label);
        out.append(line.substr(caption, close - caption));
        i = paren + 1;
        copied = i;
    }
    out.append(line.substr(copied));
    return out;
}

// "<d><d>text<d><d>" (or one <d> each side when `twice` is false) unwrapped: the text runs to
// the first <d> and is not empty.
std::string Unwrap(std::string_view line, char d, bool twice) {
    std::string out;
    out.reserve(line.size());
    NextOf next(line, d);
    const size_t width = twice ? 2 : 1;
    size_t i = 0;
    size_t copied = 0;
    while (i + width <= line.size()) {
        if (line[i] != d || (twice && line[i + 1] != d)) {
            ++i;
            continue;
        }
        const size_t inner = i + width;
        const size_t end = next.From(inner);
        if (end == inner || end + width > line.size() || (twice && line[end + 1] != d)) {
            ++i;
            continue;
        }
        out.append(line.substr(copied, i - copied));
        out.append(line.substr(inner, end - inner));
        i = end + width;
        copied = i;
    }
    out.append(line.substr(copied));
    return out;
}

// Inline code: a run of backticks, text up to the next backtick (not empty), and the whole run
// of backticks there, unwrapped.
std::string UnwrapCode(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    size_t copied = 0;
    while (i < line.size()) {
        if (line[i] != '`') {
            ++i;
            continue;
        }
        size_t inner = i;
        while (inner < line.size() && line[inner] == '`') ++inner;
        const size_t end = inner < line.size() ? line.find('`', inner) : std::string_view::npos;
        if (end == std::string_view::npos) break;  // no closing run: nothing further matches
        size_t after = end;
        while (after < line.size() && line[after] == '`') ++after;
        out.append(line.substr(copied, i - copied));
        out.append(line.substr(inner, end - inner));
        i = after;
        copied = i;
    }
    out.append(line.substr(copied));
    return out;
}

// Every run of white space becomes one space.
std::string CollapseSpace(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    bool inRun = false;
    for (const char c : line) {
        if (!IsSpace(c)) {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += ' ';
            inRun = true;
        }
    }
    return out;
}

std::string RewriteLine(std::string_view view) {
    std::string line = DropListMarker(view);
    line = RewriteLinks(line, "!", "", "Фото: ", true);
    line = RewriteLinks(line, "", "video:", "Видео: ", false);
    line = RewriteLinks(line, "", "audio:", "Аудио: ", false);
    line = RewriteLinks(line, "", "file:", "Файл: ", false);
    line = RewriteLinks(line, "", "", "", false);
    line = Unwrap(line, '*', true);
    line = Unwrap(line, '_', true);
    line = Unwrap(line, '~', true);
    line = UnwrapCode(line);
    line = Unwrap(line, '*', false);
    return CollapseSpace(line);
}

// A line is cut before it is read: a notice shows a few hundred bytes at most.
constexpr size_t kMaxLineBytes = 2048;

// The text is cut as well: of a longer text a notice could not show more than what the first
// bytes give, whatever the markup removes.
constexpr size_t kMaxTextBytes = 16 * 1024;

std::string_view CutAt(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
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

// A notice of the message without its recipient.
ChatPushNotice MakeNotice(const Proto::Message& m, int64_t authorId, const UserList& users) {
    ChatPushNotice n;
    n.author = !m.author_name.empty() ? m.author_name : users.GetName(authorId);
    if (!m.conference_name.empty()) {
        n.title = n.author.empty() ? m.conference_name : n.author + " @ " + m.conference_name;
    } else {
        n.title = n.author.empty() ? std::string(kNewMessageText) : n.author;
    }
    n.body = CutPushBody(PlainText(m));
    n.guid = m.guid;
    n.conference_tag = m.conference_tag;
    n.conference_name = m.conference_name;
    return n;
}

}  // namespace

std::string PushPlainText(std::string_view whole) {
    const std::string_view text = CutAt(whole, kMaxTextBytes);
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view view = Trim(text.substr(start, end - start));
        start = end + 1;
        while (!view.empty() && view.front() == '>') view = Trim(view.substr(1));
        if (view.empty() || view.substr(0, 3) == "```") continue;  // nothing, or a code fence
        const std::string line = RewriteLine(CutAt(view, kMaxLineBytes));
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
        const std::string authorKey = std::to_string(authorId);
        std::vector<int64_t> recipients;
        const bool direct = m.subscriber_id > 0 && m.subscriber_id != me;
        if (direct) {
            recipients.push_back(m.subscriber_id);
        } else if (!m.conference_tag.empty()) {
            for (const auto& member :
                 conferences.GetMembers(ConferenceKey::Tag(m.conference_tag))) {
                if (member.id != me) recipients.push_back(member.id);
            }
        }
        // The title and body are made once, and only when someone is to be told.
        std::optional<ChatPushNotice> notice;
        for (const int64_t r : recipients) {
            if (!clients.GetCommandSessions(r).empty()) continue;  // online: delivered instead
            if (muted(r, "contact", authorKey)) continue;
            if (!direct && muted(r, "conference", m.conference_tag)) continue;
            if (!notice) notice = MakeNotice(m, authorId, users);
            out.push_back(*notice);
            out.back().recipient = r;
        }
    }
    return out;
}

}  // namespace Processor
