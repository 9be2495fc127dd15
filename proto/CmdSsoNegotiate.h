#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// Kerberos single sign-on over the command channel: the client's security-context tokens in
// "sso_negotiate_request", the server's answers in "sso_negotiate_response". Tokens are
// standard base64 text, neither checked nor decoded here.
//
// Unlike the other records, both readers catch every error themselves: Parse logs it (at
// critical level on "Error", never quoting the frame) and returns false; nothing is thrown.
namespace Proto::SSO_NEGOTIATE_REQUEST {

struct Command {
    uint32_t step = 0;
    std::string spn;           // service principal name the client negotiates for
    std::string in_token_b64;  // the client's token; never logged

    Command() = default;
    Command(uint32_t step, std::string_view spn, std::string_view in_token_b64);

    // Every member only when set: {"sso_negotiate_request":{}} for a default record.
    std::string Serialize() const;
    bool Parse(std::string_view frame) noexcept;

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SSO_NEGOTIATE_REQUEST

namespace Proto::SSO_NEGOTIATE_RESPONSE {

enum class SSOStatus : int32_t {
    Undefined = 0,
    Ok = 1,        // authenticated: final token (maybe empty) and user
    Continue = 2,  // another client token is needed; also the invitation to start
    Error = 3,     // the acceptor failed: error and err_code
};

struct Command {
    SSOStatus status = SSOStatus::Undefined;
    std::string out_token_b64;
    std::string user;   // the client principal's display name (Ok)
    std::string error;  // the failed call's name (Error)
    uint32_t err_code = 0;

    Command() = default;
    Command(SSOStatus status, std::string_view out_token_b64, std::string_view user,
            std::string_view error, uint32_t err_code);

    // "status" always (as an unsigned number), the rest only when set.
    std::string Serialize() const;
    bool Parse(std::string_view frame) noexcept;

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SSO_NEGOTIATE_RESPONSE
