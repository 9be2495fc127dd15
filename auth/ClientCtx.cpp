/*
 * Runs one initiator step of a GSSAPI negotiation: decodes the peer's token, imports the service
 * name, advances the context and encodes the token to send. The security context stays in ctx
 * between calls, so the same ctx must be passed again while cont comes back true.
 */
#include "auth/ClientCtx.h"

#include <gssapi/gssapi.h>

#include <optional>

#include "common/Base64.h"

namespace Auth {

bool ClientStep(ClientCtx& ctx, std::string_view inTokenB64, std::string& outToken, bool& cont,
                std::string& error, uint32_t& code) {
    outToken.clear();
    cont = false;
    error.clear();
    code = 0;
    std::optional<std::string> input;
    // input stays unset on the first step and is then passed as no buffer. Text that decodes to
    // zero bytes is refused, so it cannot pass for a first step.
    if (!inTokenB64.empty()) {
        input = Common::fromBase64(inTokenB64);
        if (!input || input->empty()) {
            // Undecodable text is a defective token: the library is never asked.
            error = "gss_init_sec_context";
            code = GSS_S_DEFECTIVE_TOKEN;
            return false;
        }
    }
    OM_uint32 minor = 0;
    OM_uint32 ignored = 0;
    gss_buffer_desc spn{ctx.spn.size(), ctx.spn.data()};
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &spn, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (major != GSS_S_COMPLETE) {
        error = "gss_import_name";
        code = major;
        return false;
    }
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    if (input) in = gss_buffer_desc{input->size(), input->data()};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    major =
        gss_init_sec_context(&minor, ctx.credentials(), ctx.context_slot(), target, GSS_C_NO_OID,
                             GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                             input ? &in : GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
    // The imported name serves only the call above; releasing it before the result is tested
    // covers both the failure and the success return.
    gss_release_name(&ignored, &target);
    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
        error = "gss_init_sec_context";
        code = major;
        gss_release_buffer(&ignored, &out);
        return false;
    }
    if (out.length > 0) {
        outToken =
            Common::toBase64(std::string_view(static_cast<const char*>(out.value), out.length));
    }
    // Released only after toBase64 has read it, since out.value is the library's memory.
    gss_release_buffer(&ignored, &out);
    cont = major == GSS_S_CONTINUE_NEEDED;
    return true;
}

}  // namespace Auth
