#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"

// "media_addresses_list": where a client sends and receives media, as
// "rtp://<host>:<port>" per relay port and last "ws://<host>:<port>". Server to client only.
namespace Proto::MEDIA_ADDRESSES_LIST {

struct Command {
    std::vector<std::string> addresses;

    Command() = default;
    explicit Command(const std::vector<std::string>& addresses) : addresses(addresses) {}

    // {"media_addresses_list":["rtp://192.0.2.10:5060",...]}. Slashes stay bare; quotes,
    // backslashes and control bytes are escaped, so a configured host of any text keeps the
    // frame valid JSON.
    std::string Serialize() const;
    // Appends every element (array elements, an object's values in key order, a single text;
    // null gives none); each must be a JSON string. False after a logged JSON syntax error;
    // other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::MEDIA_ADDRESSES_LIST
