/*
 * Accepts GSSAPI tokens step by step, reads the peer's name from the resulting context, and splits
 * account names into user, domain and realm. ServerStep is called with the same ctx while cont
 * comes back true; GetUserSidFromContext and ServerQueryUser then read that context without
 * advancing it. ExtractUserParts works on plain text and needs no context. Outputs are cleared
 * before any work, so a failed call leaves nothing from an earlier one.
 */
#include "auth/ServerCtx.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <algorithm>
#include <cctype>

#include "common/Base64.h"

namespace Auth {

namespace {

// Copies the text out before the library's buffer is released. ok tells a failed call from a name
// that is really empty.
std::string DisplayName(gss_name_t name, bool& ok) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    ok = gss_display_name(&minor, name, &text, nullptr) == GSS_S_COMPLETE;
    std::string out;
    if (ok) out.assign(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

std::string_view Trim(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\n\r";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // The last non-blank is certain to exist here. For " ab " first is 1 and last is 2, so the
    // length is 2 - 1 + 1 = 2. The result is a view into the caller's text.
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Case-insensitive search for an ASCII key.
size_t FindKey(std::string_view text, std::string_view key) {
    // The casts matter because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can become.
    auto it = std::search(text.begin(), text.end(), key.begin(), key.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

}  // namespace

bool ServerStep(ServerCtx& ctx, std::string_view inTokenB64, std::string& outToken, bool& cont,
                std::string& principal, std::string& error, uint32_t& code) {
    outToken.clear();
    cont = false;
    principal.clear();
    error.clear();
    code = 0;
    auto input = Common::fromBase64(inTokenB64);
    // An empty token is refused as well: unlike ClientStep, the acceptor has no first step without
    // input.
    if (!input || input->empty()) {
        // Undecodable text is a defective token: the acceptor is never asked.
        error = "gss_accept_sec_context";
        code = GSS_S_DEFECTIVE_TOKEN;
        return false;
    }
    gss_buffer_desc in{input->size(), input->data()};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_accept_sec_context(&minor, ctx.context_slot(), ctx.credentials(),
                                                   &in, GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr,
                                                   &out, nullptr, nullptr, nullptr);
    OM_uint32 ignored = 0;
    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
        error = "gss_accept_sec_context";
        code = major;
        gss_release_buffer(&ignored, &out);
        // The library may have set a name before the step failed, so it is released on this path
        // too.
        if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
        return false;
    }
    if (out.length > 0) {
        outToken =
            Common::toBase64(std::string_view(static_cast<const char*>(out.value), out.length));
    }
    gss_release_buffer(&ignored, &out);
    // principal stays empty until the negotiation completes, even if a name was already reported.
    // A completed step still returns true when its name is absent or cannot be displayed, so
    // callers must check principal as well.
    if (major == GSS_S_CONTINUE_NEEDED) {
        cont = true;
    } else if (client != GSS_C_NO_NAME) {
        bool ok = false;
        std::string name = DisplayName(client, ok);
        if (ok) principal = std::move(name);
    }
    if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
    return true;
}

bool GetUserSidFromContext(const ServerCtx& ctx, std::string& principal, std::string& error) {
    principal.clear();
    error.clear();
    if (!ctx.context()) {
        error = "GetUserSidFromContext: empty GSS context";
        return false;
    }
    OM_uint32 minor = 0;
    gss_name_t source = GSS_C_NO_NAME;
    gss_name_t target = GSS_C_NO_NAME;
    if (gss_inquire_context(&minor, ctx.context(), &source, &target, nullptr, nullptr, nullptr,
                            nullptr, nullptr) != GSS_S_COMPLETE) {
        error = "gss_inquire_context";
        return false;
    }
    bool ok = false;
    std::string name = DisplayName(source != GSS_C_NO_NAME ? source : target, ok);
    // DisplayName has copied the text, so both names are released before ok is tested, which
    // covers the returns below.
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    if (!ok) {
        error = "gss_display_name";
        return false;
    }
    if (name.empty()) {
        error = "empty principal";
        return false;
    }
    principal = std::move(name);
    return true;
}

bool ServerQueryUser(const ServerCtx& ctx, std::string& user, std::string& error) {
    user.clear();
    error.clear();
    OM_uint32 minor = 0;
    gss_name_t source = GSS_C_NO_NAME;
    if (gss_inquire_context(&minor, ctx.context(), &source, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) != GSS_S_COMPLETE) {
        error = "gss_inquire_context";
        return false;
    }
    if (source == GSS_C_NO_NAME) {
        error = "no name";
        return false;
    }
    bool ok = false;
    std::string name = DisplayName(source, ok);
    // Released ahead of the checks so that the failure returns below do not leak the name.
    gss_release_name(&minor, &source);
    if (!ok) {
        error = "gss_display_name";
        return false;
    }
    if (name.empty()) {
        error = "no name";
        return false;
    }
    user = std::move(name);
    return true;
}

bool ExtractUserParts(std::string_view name, std::string& domain, std::string& realm,
                      std::string& user, std::string& error) {
    domain.clear();
    realm.clear();
    user.clear();
    error.clear();
    const std::string_view s = Trim(name);
    if (s.empty()) {
        error = "empty user string";
        return false;
    }
    // The forms are tried in a fixed order and the first that fits wins: "@", then a slash, then a
    // distinguished name, then the whole text. So "host/a@R" gives user "host/a" and realm "R",
    // not domain "host".
    const size_t at = s.find('@');
    const size_t slash = s.find_last_of("\\/");
    // An "@" at either end would leave a part empty, so "bob@" falls through and becomes the user
    // as it stands.
    if (at != std::string_view::npos && at > 0 && at < s.size() - 1) {
        user = s.substr(0, at);
        realm = s.substr(at + 1);
    } else if (slash != std::string_view::npos) {
        // The last separator splits: "a/b/c" gives domain "a/b" and user "c". A leading one leaves
        // domain empty; a trailing one leaves user empty, and the call returns false.
        if (slash > 0) domain = s.substr(0, slash);
        user = s.substr(slash + 1);
    } else if (s.find('=') != std::string_view::npos && s.find(',') != std::string_view::npos) {
        size_t key = FindKey(s, "CN=");
        size_t keyLen = 3;
        // UID= is looked for only when there is no CN= at all.
        if (key == std::string_view::npos) {
            key = FindKey(s, "UID=");
            keyLen = 4;
        }
        if (key != std::string_view::npos) {
            const std::string_view rest = s.substr(key + keyLen);
            // A comma ends the component and a plus sign joins a further attribute to it, so
            // "CN=Bob Ray,OU=Staff" gives "Bob Ray". With neither, the value runs to the end of
            // the text.
            user = Trim(rest.substr(0, rest.find_first_of(",+")));
        }
        // With no CN= or UID=, or an empty value after it, the whole text serves as the user.
        if (user.empty()) user = s;
    } else {
        user = s;
    }
    return !user.empty();
}

bool ExtractSimpleUser(std::string_view name, std::string& user, std::string& error) {
    std::string domain, realm;
    // domain and realm are split off and dropped, so "EXAMPLE\bob" and "bob@EXAMPLE" both give
    // "bob".
    return ExtractUserParts(name, domain, realm, user, error);
}

}  // namespace Auth
