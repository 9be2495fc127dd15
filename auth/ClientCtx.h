#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// GSSAPI handles are opaque pointers; the library's header stays in the .cpp files.
struct gss_ctx_id_struct;
struct gss_cred_id_struct;

namespace Auth {

// The initiator side of a single sign-on negotiation, for a client of this server and for
// tests: the server's own flows only accept (ServerCtx). Two GSSAPI handles, none at creation,
// and the service principal name to initiate to, in host-based form ("host@server.example").
// A plain value: copies share the handles, and only Reset releases them.
struct ClientCtx {
    gss_ctx_id_struct* context = nullptr;
    gss_cred_id_struct* credentials = nullptr;  // none: the default initiator credentials
    std::string spn;

    // Deletes the security context and releases the credentials when present; both become none.
    void Reset();
};

// One initiator step toward ctx.spn, with mutual authentication and confidentiality asked for:
// the first step takes no token (empty), each later one the acceptor's last token in Base64.
// On success outToken holds the Base64 token to send (may be empty) and cont tells whether the
// acceptor's answer is still needed. On failure error names the failing call ("gss_import_name"
// or "gss_init_sec_context") and code is its GSSAPI major status; the context is left for the
// caller to release.
bool ClientStep(ClientCtx& ctx, std::string_view inTokenB64, std::string& outToken, bool& cont,
                std::string& error, uint32_t& code);

}  // namespace Auth
