// Invitations by mail: any signed-in user invites a person to a conference or to the platform
// with a link into this server, within hourly limits per sender and per recipient.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/HTMLSymbolsScreener.h"
#include "common/JsonParse.h"
#include "common/db/connection.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/admin/MailDeliveryLog.h"
#include "processor/registry/UserList.h"
#include "proto/JsonReader.h"

namespace Processor {
namespace {

// Bytes, not letters: a Cyrillic letter takes two in UTF-8, so a Cyrillic title may have about
// 100.
constexpr size_t kMaxTitleBytes = 200;
// Compared with `>=` against the invitations already logged: with 29 in the window the thirtieth
// goes out, with 30 the next one is refused.
constexpr int64_t kInvitesPerSender = 30;
constexpr int64_t kInvitesPerRecipient = 5;

using AdminHelpers::Reply;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The link must lead into this server: its base address alone, or followed by "/" or "?".
bool IsOwnLink(std::string_view link) {
    const std::string base = AdminHelpers::PublicBaseUrl();
    if (link == base) return true;
    // The size test comes first so that the index base.size() is within the link. The next
    // character matters too: without it, a longer host name that merely begins with the base
    // address would pass.
    return link.size() > base.size() && AdminHelpers::StartsWith(link, base) &&
           (link[base.size()] == '/' || link[base.size()] == '?');
}

// Holds raw values for both mail parts, since each part has its own rule for escaping. Escaping
// them earlier would show entities in the plain text and escape twice in the HTML.
struct Invitation {
    std::string sender;  // plain text, may be empty
    std::string title;   // plain text, may be empty
    std::string link;
    bool conference = true;
};

constexpr std::string_view kIgnore = "Если вы не ожидали это письмо, просто проигнорируйте его.";

// Built from fixed texts alone; the sender and title appear only in the mail's body.
std::string Subject(const Invitation& i) {
    return i.conference ? "Приглашение на совещание Meridvolta" : "Приглашение в Meridvolta";
}

// Values go in as they are: the plain part is not HTML.
std::string PlainPart(const Invitation& i) {
    // With no sender and no title a conference invitation reads "Вас приглашают на совещание
    // «Meridvolta»."
    std::string text = i.sender.empty() ? "Вас приглашают" : i.sender + " приглашает вас";
    text += i.conference ? " на совещание «" : " в «";
    text += i.title.empty() ? "Meridvolta" : i.title;
    text += "».\n\n" + i.link + "\n\n" + std::string(kIgnore);
    return text;
}

// Every value is escaped here, once.
std::string HtmlPart(const Invitation& i) {
    using AdminHelpers::HtmlEscape;
    // The fallback is chosen before escaping, so given and default titles take the same path
    // through HtmlEscape.
    const std::string title =
        !i.title.empty() ? i.title : (i.conference ? "Совещание Meridvolta" : "Meridvolta");
    return "<div style=\"font-family:Arial,sans-serif;line-height:1.5;color:#172033\"><h2 "
           "style=\"margin:0 0 16px\">Meridvolta</h2><p><strong>" +
           HtmlEscape(i.sender.empty() ? "Пользователь Meridvolta" : i.sender) +
           "</strong> приглашает вас " + (i.conference ? "на совещание" : "в Meridvolta") +
           ":</p><p style=\"font-size:18px\"><strong>" + HtmlEscape(title) +
           "</strong></p><p><a href=\"" + HtmlEscape(i.link) +
           "\" style=\"display:inline-block;padding:12px "
           "18px;background:#087f73;color:white;text-decoration:none;border-radius:8px\">"
           "Подключиться</a></p><p style=\"font-size:12px;color:#667085\">" +
           std::string(kIgnore) + "</p></div>";
}

// Wall-clock time, because the values are stored in the delivery log and must stay comparable
// after a restart, which a steady clock does not promise.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Goes from the caller's identity through mail availability, the body and its fields to the
// limits, and answers at the first check that fails. Only then is the mail queued and, once
// queued, logged, so a refused request does not count towards the limits.
std::string API::SendMailInvite(std::string_view token, std::string_view body, int* status) {
    long userId = -1;
    unsigned int grants = 0;
    if (!processor_.GetAccessTokenIdentity(token, userId, grants, "api") || userId <= 0)
        return Reply(status, 401, "Unauthorized");
    if (!processor_.IsMailEnabled()) return Reply(status, 503, "Email delivery is not configured");
    nlohmann::json doc;
    const Proto::JsonObject* o = Common::ParseJson(body, doc) ? Proto::AsObject(doc) : nullptr;
    if (o == nullptr) return Reply(status, 400, "Bad request");

    // A body without `kind` is a conference invitation; a value other than the two known ones is
    // refused below.
    std::string address, link, title, kind = "conference";
    Proto::Read(*o, "email", address);
    Proto::Read(*o, "link", link);
    Proto::Read(*o, "title", title);
    Proto::Read(*o, "kind", kind);
    // Normalised before validation and hashing, so letter case or surrounding spaces do not make
    // the same mailbox a new recipient for the limit.
    address = LowerAscii(AdminHelpers::Trim(address));
    link = AdminHelpers::Trim(link);
    title = AdminHelpers::Trim(title);
    if (!AdminHelpers::IsValidEmail(address) || !IsOwnLink(link) || title.size() > kMaxTitleBytes ||
        (kind != "conference" && kind != "platform"))
        return Reply(status, 400, "Invalid email invitation");

    const int64_t now = NowSeconds();
    // The log is given this hash in place of the address. Count and Record must use the same
    // value, or the recipient's limit would never match.
    const std::string recipient = AdminHelpers::Sha256Hex(address);
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    MailDeliveryLog::Cleanup(conn, now);
    // Cleanup, the start of the window and the new record all work from one `now`, so they agree
    // on where the window lies.
    const int64_t since = now - MailDeliveryLog::kWindowSec;
    // The first count covers every recipient, the second only this one: five logged invitations to
    // one person block a sixth even when the sender has 25 left.
    if (MailDeliveryLog::Count(conn, userId, MailDeliveryLog::kInvite, since) >=
            kInvitesPerSender ||
        MailDeliveryLog::Count(conn, userId, MailDeliveryLog::kInvite, since, recipient) >=
            kInvitesPerRecipient)
        return Reply(status, 429, "Email invitation limit exceeded");

    // Names are stored escaped for the client lists; the mail escapes for itself.
    const Invitation invitation{Common::HTML::Unscreen(users_.GetName(userId)), title, link,
                                kind == "conference"};
    std::string error;
    if (!processor_.QueueEmail(address, Subject(invitation), PlainPart(invitation),
                               HtmlPart(invitation), error))
        return Reply(status, 503, error.empty() ? "Email was not queued" : error);
    // Comes after queueing, so a mail the core did not accept leaves the sender's allowance as it
    // was.
    MailDeliveryLog::Record(conn, userId, recipient, MailDeliveryLog::kInvite, now);
    return R"({"message":"Email queued","ok":true})";
}

}  // namespace Processor
