/*
 * Converts a call request to and from its named JSON frame, and gives the text name of its type.
 */
#include "proto/CmdCallRequest.h"

#include <array>

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CALL_REQUEST {

namespace {
constexpr std::array<std::string_view, 3> kTypeNames{"Undefined", "Invocation", "Cancel"};
}  // namespace

std::string_view str(Type type) noexcept {
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and fails the
    // bound, just as 3 does.
    const auto index = static_cast<uint32_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        // NAME is the key of the whole frame, while NAME_ is the key of the name member inside it.
        w.Text(NAME_, name);
        w.Number(ID, id);
        w.Number(CONNECTION_ID, connection_id);
        w.Number(TYPE, type);
        w.Number(TIME_LIMIT, time_limit);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, NAME_, name);
        Read(body, ID, id);
        Read(body, CONNECTION_ID, connection_id);
        Read<uint32_t>(body, TYPE, type);
        // -1 reads as its bit pattern, 18446744073709551615.
        Read(body, TIME_LIMIT, time_limit);
    });
}

}  // namespace Proto::CALL_REQUEST
