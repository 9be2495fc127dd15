#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/GssHandles.h"

namespace Auth {

// The initiator side of a single sign-on negotiation, for a client of this server and for
// tests: the server's own flows only accept (ServerCtx). Its GSSAPI handles, none at creation
// (no credentials: the default initiator's), owned as GssHandles are (move-only, released by
// their last holder), and the service principal name to initiate to, in host-based form
// ("host@server.example").
class ClientCtx : public GssHandles {
public:
    std::string spn;
};

// One initiator step toward ctx.spn, with mutual authentication and confidentiality asked for:
// the first step takes no token (empty), each later one the acceptor's last token in Base64.
// On success outToken holds the Base64 token to send (may be empty) and cont tells whether the
// acceptor's answer is still needed. On failure error names the failing call ("gss_import_name"
// or "gss_init_sec_context") and code is its GSSAPI major status; the context is left to its
// owner.
bool ClientStep(ClientCtx& ctx, std::string_view inTokenB64, std::string& outToken, bool& cont,
                std::string& error, uint32_t& code);

}  // namespace Auth
