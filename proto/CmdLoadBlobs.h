#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"

// "load_blobs", client to server: the guids of the blobs the client asks for.
namespace Proto::LOAD_BLOBS {

struct Command {
    std::vector<std::string> guid_list;  // any texts; not checked

    Command() = default;
    explicit Command(const std::vector<std::string>& guids) : guid_list(guids) {}

    // {"load_blobs":["<guid>",...]}. Each text is escaped like every other text, so a list
    // holding quotes, backslashes or control bytes still gives valid JSON (a guid of hex
    // digits and hyphens is written unchanged).
    std::string Serialize() const;
    // Walks the value (array, object's member values in key order, nothing for null, a lone
    // string as one guid); every element must be a string. Guids are appended.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::LOAD_BLOBS
