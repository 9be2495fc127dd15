#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// GSSAPI handles are opaque pointers; the library's header stays in the .cpp files.
struct gss_ctx_id_struct;
struct gss_cred_id_struct;

namespace Auth {

// Deletes a security context and releases credentials, either side's, when present; both
// become none.
void ReleaseHandles(gss_ctx_id_struct*& context, gss_cred_id_struct*& credentials);

// The acceptor state of one single sign-on negotiation (the initiator's is ClientCtx): two
// GSSAPI handles, none at creation. A plain value: copies share the handles, and only Reset
// releases them.
struct ServerCtx {
    gss_ctx_id_struct* context = nullptr;
    gss_cred_id_struct* credentials = nullptr;

    // Deletes the security context and releases the credentials when present; both become none.
    void Reset();
};

// One acceptor step (default acceptor credentials, from the key table the library finds).
// On success outToken holds the Base64 output token (may be empty), cont tells whether another
// client token is needed, and principal is the initiator's display name once established.
// On failure error names the failing call and code is its GSSAPI major status; the context is
// left for the caller to release.
bool ServerStep(ServerCtx& ctx, std::string_view inTokenB64, std::string& outToken, bool& cont,
                std::string& principal, std::string& error, uint32_t& code);

// The initiator's principal name of an established context.
bool GetUserSidFromContext(const ServerCtx& ctx, std::string& principal, std::string& error);

// The display form of the initiator's name of a context (established, or at least past the
// initiator's first token). On failure error names the failing call ("gss_inquire_context",
// "gss_display_name"), or is "no name" when the context holds no initiator name.
bool ServerQueryUser(const ServerCtx& ctx, std::string& user, std::string& error);

// Splits a principal or account name (user@REALM, DOMAIN\user, domain/user, a directory
// distinguished name) into its parts; true when a user part was found.
bool ExtractUserParts(std::string_view name, std::string& domain, std::string& realm,
                      std::string& user, std::string& error);
bool ExtractSimpleUser(std::string_view name, std::string& user, std::string& error);

}  // namespace Auth
