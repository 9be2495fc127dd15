#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/GssHandles.h"

namespace Auth {

// The acceptor state of one single sign-on negotiation (the initiator's is ClientCtx): its
// GSSAPI handles, none at creation, owned as GssHandles are (move-only, released by their last
// holder).
class ServerCtx : public GssHandles {};

// One acceptor step (default acceptor credentials, from the key table the library finds).
// On success outToken holds the Base64 output token (may be empty), cont tells whether another
// client token is needed, and principal is the initiator's display name once established.
// On failure error names the failing call and code is its GSSAPI major status; the context is
// left to its owner.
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
