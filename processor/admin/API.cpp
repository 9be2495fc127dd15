// The administration API's router: the version rule, the GET and POST route tables, the access
// rule of each route, and the one place where a failing handler becomes a reply.
#include "processor/admin/API.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <span>

#include "api/ResultRecords.h"
#include "common/LogText.h"
#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "integration/IntegrationManager.h"
#include "processor/IProcessor.h"
#include "processor/admin/ApiHelpers.h"

namespace Processor {

// One request as the router and its handlers see it. The text members are views into the caller's
// buffers, so a Request must not outlive the Handle or TakesBody call that built it.
struct API::Request {
    std::string_view token;
    Method method = 0;
    Version version = 0;
    std::string_view path;    // as received: version segment and query included
    std::string_view normal;  // without query, leading "/" and version segment
    std::string_view body;
    // Handle always points this at a real int. TakesBody leaves it null, so its Request may be
    // matched against routes but never passed to a handler or to Refuse.
    int* status = nullptr;
    uint32_t grants = 0;    // the caller's, on routes that checked them
    std::string_view peer;  // the caller's address
};

namespace {

using Handler = std::string (*)(API&, const API::Request&);

// How a row's text is compared with the request. A raw test is a substring search, so a row whose
// text is contained in another row's text must stand below that row.
enum class Test : uint8_t {
    kRaw,         // the text occurs anywhere in the raw path, query included
    kExact,       // the normalised path equals the text
    kExactOrRaw,  // either
};
// Checked by Answer before the handler runs. A handler behind kOpen gets a grants value of 0 and
// has to look at the token itself if it needs the caller's rights.
enum class Access : uint8_t {
    kOpen,   // the handler applies its own rule
    kAdmin,  // platform owner or administrator
};
// The form of the errors a route answers: the generic reply {"code","message"} or the error
// document {"message","result"}.
enum class Form : uint8_t { kGeneric, kJsonError };

std::string Generic(int code, std::string_view message) {
    return ::API::RESULT::Command(static_cast<uint32_t>(code), message).Serialize();
}

// Writes the code to status and returns the matching body in one step, so the HTTP status and the
// reply text can't disagree. It writes through status without a check, so the pointer must not be
// null.
std::string Refuse(int code, std::string_view message, Form form, int* status) {
    *status = code;
    return form == Form::kGeneric ? Generic(code, message) : AdminHelpers::JsonError(code, message);
}

}  // namespace

// One row of a route table. The text serves both for matching and as the route's name in the error
// log, and the form is used by Dispatch when the handler throws.
struct API::Route {
    std::string_view text;
    Test test;
    Access access;
    Form form;
    Handler handler;
};

namespace {

using R = API::Route;
using A = Access;
constexpr auto kGeneric = Form::kGeneric;
constexpr auto kJsonError = Form::kJsonError;

// Open to every caller: the token only decides how much is shown. Without a valid token the grants
// are 0, so the call asks for the short version instead of refusing.
std::string ServerInfo(API& api, const API::Request& r) {
    return api.GetServerInfo((api.GetTokenGrants(r.token) & API::kAdminMask) != 0);
}

// The parent a group listing starts from: the number after "parent=" or "parent_id=" in the
// query, else 0 (the root). Anything that is not a plain decimal number counts as absent.
int64_t ParentOf(std::string_view path) {
    const size_t query = path.find('?');
    if (query == std::string_view::npos) return 0;
    std::string_view rest = path.substr(query + 1);
    // Walks the query one "name=value" pair at a time. A pair with an unusable value doesn't end
    // the search: "parent=x&parent_id=7" gives 7.
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        // When no "&" is left, amp is npos and substr takes the whole remainder, which is the last
        // pair.
        const std::string_view pair = rest.substr(0, amp);
        // Both keys include the "=", so "parent=" can't match the start of "parent_id=5".
        for (std::string_view key : {"parent=", "parent_id="}) {
            if (!AdminHelpers::StartsWith(pair, key)) continue;
            const std::string_view digits = pair.substr(key.size());
            int64_t value = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The number must fill the whole value. "12" is accepted, while "12a" stops early, an
            // empty value and "+3" have no number to parse, and "-3" parses but fails the sign
            // test. A value too large for int64_t sets ec and is passed over as well.
            if (ec == std::errc() && end == digits.data() + digits.size() && value >= 0)
                return value;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return 0;
}

// The number after the first "conference_id=" of the path (leading blanks and a sign allowed,
// reading stops at the first non-digit); 0 when absent, without digits or out of range.
int64_t ConferenceIdOf(std::string_view path) {
    const size_t key = path.find("conference_id=");
    if (key == std::string_view::npos) return 0;
    // 14 is the length of "conference_id=", so the two must change together.
    std::string_view rest = path.substr(key + 14);
    // Ends the value at the next parameter or fragment. With neither present find_first_of returns
    // npos and the whole rest is kept.
    rest = rest.substr(0, rest.find_first_of("&#"));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    int64_t value = 0;
    // Unlike ParentOf, this doesn't check where the parse ended, so "12abc" gives 12. A negative
    // number is returned as it is, and on an error value is ignored in favour of 0.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    return ec == std::errc() ? value : 0;
}

// Tried from the top; the first row that matches serves the request, so the order settles the
// overlaps ("admin_delete_group" before "delete_group" and the like).
const API::Route kGetRoutes[] = {
    R{"server_info", Test::kRaw, A::kOpen, kGeneric, &ServerInfo},
    R{"access_policy", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.GetAccessPolicy(r.token, r.grants); }},
    R{"admin_dashboard", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetAdminDashboard(); }},
    R{"recordings", Test::kExactOrRaw, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) { return api.GetRecordingsArchive(r.token, r.status); }},
    R{"admin_server_settings", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetAdminServerSettings(); }},
    R{"admin_users", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetAdminUsers(); }},
    R{"admin_groups", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetAdminGroups(); }},
    R{"admin_conferences", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) {
          return api.GetAdminConferences(r.path.find("summary=1") != std::string_view::npos,
                                         ConferenceIdOf(r.path));
      }},
    R{"admin_can", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetAdminCan(); }},
    R{"group_list", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.GetGroupList(ParentOf(r.path)); }},
    R{"user_list", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request&) { return api.GetUserList(); }},
    R{"conference_list", Test::kRaw, A::kAdmin, kGeneric,
      [](API&, const API::Request&) { return std::string(); }},
};

// Searched from the top like the GET table. The rows tested with kExact come first, so a raw text
// in their query can't divert them: "mail/test?x=create_group" still reaches mail/test.
const API::Route kPostRoutes[] = {
    R{"mail/invite", Test::kExact, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) {
          return api.SendMailInvite(r.token, r.body, r.status);
      }},
    R{"mail/test", Test::kExact, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) { return api.SendTestMail(r.body, r.status); }},
    R{"password_reset/request", Test::kExact, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) { return api.RequestPasswordReset(r.body, r.status); }},
    R{"password_reset/confirm", Test::kExact, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) {
          return api.ConfirmPasswordReset(r.body, r.status, r.peer);
      }},
    R{"setup_owner", Test::kExact, A::kOpen, kGeneric,
      [](API& api, const API::Request& r) { return api.SetupOwner(r.body, r.status, r.peer); }},
    R{"register_user", Test::kRaw, A::kOpen, kGeneric,
      [](API& api, const API::Request& r) { return api.RegisterUser(r.body, r.status); }},
    R{"auth_refresh", Test::kRaw, A::kOpen, kGeneric,
      [](API& api, const API::Request& r) { return api.RefreshAccessToken(r.body, r.status); }},
    R{"auth_logout", Test::kRaw, A::kOpen, kGeneric,
      [](API& api, const API::Request& r) {
          return api.LogoutAccessToken(r.token, r.body, r.status);
      }},
    R{"create_group", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.CreateGroup(r.body, r.status); }},
    R{"admin_save_group", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) { return api.SaveAdminGroup(r.body, r.status); }},
    R{"admin_delete_group", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) { return api.DeleteAdminGroup(r.body, r.status); }},
    R{"edit_group", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.EditGroup(r.body, r.status); }},
    R{"delete_group", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.DeleteGroup(r.body, r.status); }},
    R{"create_user", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.CreateUser(r.grants, r.body, r.status); }},
    R{"admin_save_user", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api,
         const API::Request& r) { return api.SaveAdminUser(r.grants, r.body, r.status); }},
    R{"admin_save_server_settings", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) {
          return api.SaveAdminServerSettings(r.body, r.status);
      }},
    R{"admin_delete_user", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api,
         const API::Request& r) { return api.DeleteAdminUser(r.grants, r.body, r.status); }},
    R{"edit_user", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.EditUser(r.grants, r.body, r.status); }},
    R{"redirect_user", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.RedirectUser(r.body, r.status); }},
    R{"delete_user", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.DeleteUser(r.grants, r.body, r.status); }},
    R{"send_message", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.SendMessage(r.token, r.body, r.status); }},
    R{"admin_save_conference_members", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) {
          // This row has to stay above admin_save_conference, whose text is a prefix of this one
          // and would otherwise take these requests.
          return api.SaveAdminConferenceMembers(r.body, r.status);
      }},
    R{"admin_save_conference", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) { return api.SaveAdminConference(r.body, r.status); }},
    R{"admin_delete_conference", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) {
          return api.DeleteAdminConference(r.body, r.status);
      }},
    R{"admin_shutdown_conference", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) {
          return api.ShutdownAdminConference(r.body, r.status);
      }},
    R{"admin_kick_conference_member", Test::kRaw, A::kAdmin, kJsonError,
      [](API& api, const API::Request& r) {
          return api.KickAdminConferenceMember(r.body, r.status);
      }},
    R{"conference_transcriber_start", Test::kRaw, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) {
          // The router admits everyone here because the right depends on the conference concerned,
          // which the grant word alone can't settle. The token is therefore handed on for the
          // handler's own check.
          return api.StartConferenceTranscriber(r.token, r.body, r.status);
      }},
    R{"conference_transcriber_stop", Test::kRaw, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) {
          return api.StopConferenceTranscriber(r.token, r.body, r.status);
      }},
    R{"conference_review", Test::kRaw, A::kOpen, kJsonError,
      [](API& api, const API::Request& r) {
          return api.SubmitConferenceReview(r.token, r.body, r.status);
      }},
    R{"admin_can_submit_job", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.SubmitAdminCanJob(r.body, r.status); }},
    R{"admin_can_cancel_job", Test::kRaw, A::kAdmin, kGeneric,
      [](API& api, const API::Request& r) { return api.CancelAdminCanJob(r.body, r.status); }},
};

// Reads only the path and normal members of the request, which is what lets TakesBody use it with
// a Request that has no body and no status.
bool Matches(const API::Route& route, const API::Request& r) {
    const bool raw = r.path.find(route.text) != std::string_view::npos;
    switch (route.test) {
        case Test::kRaw:
            return raw;
        case Test::kExact:
            return r.normal == route.text;
        case Test::kExactOrRaw:
            return raw || r.normal == route.text;
    }
    // Reached only if test holds a value outside the enum; such a row matches nothing.
    return false;
}

// The table of a verb; none for the verbs the API does not take.
std::span<const API::Route> RoutesFor(API::Method method) {
    // The span refers to a static table, so it stays valid after the return. For other verbs it is
    // empty, and the loops over it simply find no route.
    if (method == API::kGet) return kGetRoutes;
    if (method == API::kPost) return kPostRoutes;
    return {};
}

// Reduces a target to the text that exact rows compare with. "/v1.0/mail/test?a=1" loses its
// query, then its slash, then "v1.0/", leaving "mail/test". The result is a view into the
// argument, not a copy.
std::string_view Normalise(std::string_view path) {
    // The query goes first so that nothing in it can take part in an exact match. Without a "?"
    // find returns npos and the path stays whole.
    path = path.substr(0, path.find('?'));
    if (AdminHelpers::StartsWith(path, "/")) path.remove_prefix(1);
    if (AdminHelpers::StartsWith(path, "v1.0/")) {
        // 5 and, below, 3 are the lengths of the prefixes just tested. At most one version segment
        // is removed, and a bare "v1" without a slash after it stays.
        path.remove_prefix(5);
    } else if (AdminHelpers::StartsWith(path, "v1/")) {
        path.remove_prefix(3);
    }
    return path;
}

// Requests that match no route come from clients that are broken or probing: one line each,
// but never a flood of them.
Common::LogThrottle& BadRequestLog() {
    // A function-local static is built on first use, and the language guarantees this happens once
    // even when several I/O threads arrive together. All requests share this one throttle.
    static Common::LogThrottle throttle(std::chrono::seconds(1), 20);
    return throttle;
}

}  // namespace

// Settles a request in a fixed order: version, integration prefix, route table, and finally the
// 400 for whatever is left. TakesBody repeats these decisions, so a change to the order or the
// conditions here must be made there too.
std::string API::Handle(std::string_view token, Method method, Version version,
                        std::string_view path, std::string_view body, int* status,
                        std::string_view peer) {
    // Stands in when the caller passes no status, so that Refuse and the handlers can write
    // through the pointer without testing it.
    int ignored = 200;
    if (status == nullptr) status = &ignored;
    if (version == 0) return Refuse(501, "Version unsupported", Form::kGeneric, status);

    // Filled by position in the member order of Request. The grants start at 0 and are set only by
    // Answer, for administrators' routes.
    Request request{token, method, version, path, Normalise(path), body, status, 0, peer};
    // Must come before the tables. Their raw rows search the whole path, so an integration path
    // that happened to contain a text such as "create_user" would otherwise be taken by that row.
    if (AdminHelpers::StartsWith(request.normal, "integration/")) {
        return integration_.Handle(token, method, request.normal, body, status, peer);
    }

    const std::span<const Route> routes = RoutesFor(method);
    for (const Route& route : routes) {
        if (Matches(route, request)) return Dispatch(route, request);
    }

    // Only the log line is throttled; the caller gets the 400 below either way.
    if (uint64_t suppressed = 0; BadRequestLog().Allow(suppressed)) {
        // The path is the client's own text, so it is escaped before logging. Of the body only the
        // size is written.
        Common::GetLogger(Common::kSystemLogger)
            ->warn("API bad request (method: {}, version: {}, query: '{}', body_size: {})", method,
                   version, Common::EscapeForLog(path), body.size());
    }
    return Refuse(400, "Bad request", Form::kGeneric, status);
}

// Answers in advance what Handle will do with the body, by making the same choices in the same
// order without running a handler. For an unsupported version or an unmatched path it returns a
// default-constructed rule.
APIBodyRule API::TakesBody(std::string_view token, Method method, Version version,
                           std::string_view path) const {
    if (version == 0) return {};
    // The empty body and null status are enough here, since matching uses neither.
    const Request request{token, method, version, path, Normalise(path), {}, nullptr, 0, {}};
    if (AdminHelpers::StartsWith(request.normal, "integration/")) {
        return integration_.TakesBody(token, method, request.normal);
    }
    const std::span<const Route> routes = RoutesFor(method);
    for (const Route& route : routes) {
        if (!Matches(route, request)) continue;
        // As Answer: an administrators' route refuses any other caller before its handler,
        // and reads any body it takes. An open route reads its body before its handler looks
        // at a token, if it looks at one at all; every such body is small.
        if (route.access == Access::kAdmin) {
            // The token is looked up here and again in Answer when the request is handled, so this
            // result only governs reading the body and doesn't admit the caller.
            return APIBodyRule{.taken = (GetTokenGrants(token) & kAdminMask) != 0};
        }
        return APIBodyRule{.taken = true, .beforeToken = true, .most = APIBodyRule::kSmallBody};
    }
    return {};
}

std::string API::Dispatch(const Route& route, const Request& request) {
    // Library errors end here, once per request, as a reply in the route's own form: a body
    // member of the wrong type is the caller's mistake; anything else is ours.
    try {
        // Answer runs inside the try, so the grant lookup is covered as well as the handler.
        return Answer(route, request);
    } catch (const nlohmann::json::exception&) {
        // This handler must come before the one for std::exception, which is a base of the JSON
        // exceptions and would turn a caller's mistake into a 500. Refuse overwrites any status
        // the route handler had already set.
        return Refuse(400, "Bad request", route.form, request.status);
    } catch (const std::exception& e) {
        // The exception's text goes to the error log only; the caller sees just "Internal error".
        Common::GetLogger(Common::kErrorLogger)
            ->error("API::Handle :: route {} failed: {}", route.text, e.what());
        return Refuse(500, "Internal error", route.form, request.status);
    }
}

// Applies the route's access rule, then calls its handler. Exceptions are left to Dispatch.
std::string API::Answer(const Route& route, const Request& request) {
    if (route.access == Access::kAdmin) {
        const uint32_t grants = GetTokenGrants(request.token);
        // One of the two administrator bits is enough. With bits 20 and 21 the mask is 0x300000,
        // so a grant word of 0x100000 passes and 0x8 doesn't.
        if ((grants & kAdminMask) == 0) {
            // A grant word of 0 gives 401, whether the token is invalid or valid but without any
            // right; other rights without an administrator bit give 403. Both use the generic
            // form, even on routes whose other errors are JSON documents.
            return grants == 0 ? Refuse(401, "Unauthorized", Form::kGeneric, request.status)
                               : Refuse(403, "Forbidden", Form::kGeneric, request.status);
        }
        // The request is const, so the grants go into a copy. The handler then works with the very
        // word that was checked here, with no second lookup that could give a different one.
        Request checked = request;
        checked.grants = grants;
        return route.handler(*this, checked);
    }
    return route.handler(*this, request);
}

// A refused token yields 0 whatever the call left in grants, so every mask test on the result
// fails for it.
uint32_t API::GetTokenGrants(std::string_view token) const {
    long id = -1;
    unsigned int grants = 0;
    return processor_.GetAccessTokenIdentity(token, id, grants, "api") ? grants : 0;
}

// Uses the same lookup and scope as GetTokenGrants but returns the id. Callers must test for -1
// before using it as a user id.
int64_t API::GetTokenOwner(std::string_view token) const {
    long id = -1;
    unsigned int grants = 0;
    return processor_.GetAccessTokenIdentity(token, id, grants, "api") ? id : -1;
}

// From here on the methods pass straight through to the core. Those that take a status hand the
// pointer on unchanged, so the core itself reports the code.
std::string API::GetServerInfo(bool full) { return processor_.GetServerInfo(full); }
std::string API::GetAdminServerSettings() { return processor_.GetAdminServerSettings(); }
std::string API::GetAdminCan() { return processor_.GetCanStats(); }
std::string API::SubmitAdminCanJob(std::string_view body, int* status) {
    return processor_.SubmitCanJob(body, status);
}
std::string API::CancelAdminCanJob(std::string_view body, int* status) {
    return processor_.CancelCanJob(body, status);
}
std::string API::RefreshAccessToken(std::string_view body, int* status) {
    return processor_.RefreshAccessToken(body, status);
}
std::string API::LogoutAccessToken(std::string_view token, std::string_view body, int* status) {
    return processor_.LogoutAccessToken(token, body, status);
}

}  // namespace Processor
