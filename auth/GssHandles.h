#pragma once

// GSSAPI handles are opaque pointers; the library's header stays in the .cpp files.
struct gss_ctx_id_struct;
struct gss_cred_id_struct;

namespace Auth {

// The GSSAPI handles of one side of a single sign-on negotiation (acceptor: ServerCtx,
// initiator: ClientCtx): a security context and credentials, none at creation. Their one owner:
// moving passes them on (the source then holds none), and Reset or destruction deletes the
// context and releases the credentials. Whoever holds the handles is the one who releases them,
// so no holder needs to be told whether another will.
class GssHandles {
public:
    GssHandles() = default;
    GssHandles(GssHandles&& other) noexcept;
    GssHandles& operator=(GssHandles&& other) noexcept;
    GssHandles(const GssHandles&) = delete;
    GssHandles& operator=(const GssHandles&) = delete;
    ~GssHandles() { Reset(); }

    // Deletes the security context and releases the credentials when present; both become none.
    void Reset();

    gss_ctx_id_struct* context() const { return context_; }
    gss_cred_id_struct* credentials() const { return credentials_; }
    bool empty() const { return context_ == nullptr && credentials_ == nullptr; }

    // Where a GSSAPI step that makes or advances the context writes it (in and out).
    gss_ctx_id_struct** context_slot() { return &context_; }
    // Takes ownership of credentials acquired elsewhere, releasing those held before.
    void AdoptCredentials(gss_cred_id_struct* credentials);

private:
    gss_ctx_id_struct* context_ = nullptr;
    gss_cred_id_struct* credentials_ = nullptr;  // none: the library's default credentials
};

}  // namespace Auth
