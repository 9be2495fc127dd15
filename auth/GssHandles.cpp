/*
 * Moves, replaces and releases a pair of GSSAPI handles, setting a member to null whenever its
 * handle is handed on or freed, so that no handle is released twice.
 */
#include "auth/GssHandles.h"

#include <gssapi/gssapi.h>

#include <utility>

namespace Auth {

GssHandles::GssHandles(GssHandles&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      credentials_(std::exchange(other.credentials_, nullptr)) {}

GssHandles& GssHandles::operator=(GssHandles&& other) noexcept {
    // Without this test a self-move would release the very handles it is meant to keep.
    if (this != &other) {
        Reset();
        context_ = std::exchange(other.context_, nullptr);
        credentials_ = std::exchange(other.credentials_, nullptr);
    }
    return *this;
}

void GssHandles::Reset() {
    OM_uint32 minor = 0;
    if (context_) {
        gss_ctx_id_t ctx = context_;
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
    if (credentials_) {
        gss_cred_id_t cred = credentials_;
        gss_release_cred(&minor, &cred);
    }
    // Nulling makes a repeated Reset, such as the destructor's after an explicit one, do nothing.
    context_ = nullptr;
    credentials_ = nullptr;
}

void GssHandles::AdoptCredentials(gss_cred_id_struct* credentials) {
    // Adopting the pointer already held must not release it, or the member would point to freed
    // credentials.
    if (credentials_ && credentials_ != credentials) {
        OM_uint32 minor = 0;
        gss_cred_id_t cred = credentials_;
        gss_release_cred(&minor, &cred);
    }
    credentials_ = credentials;
}

}  // namespace Auth
