#pragma once

#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "change_server", server to client: reconnect to the server at url.
namespace Proto::CHANGE_SERVER {

inline constexpr std::string_view URL = "url";

struct Command {
    std::string url;

    Command() = default;
    explicit Command(std::string_view url) : url(url) {}

    // {"change_server":{"url":"..."}}, the url always written (escaped: "\/" for "/").
    std::string Serialize() const;
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CHANGE_SERVER
