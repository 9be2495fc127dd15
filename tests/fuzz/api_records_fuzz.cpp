// Request bodies through every administration API record. Checks that readers fail only by their
// documented errors, and that whatever a reader accepts is written as valid JSON that reads back
// to a record writing the same text again.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/GroupRecords.h"
#include "api/ResultRecords.h"
#include "api/ServerInfo.h"
#include "api/UserRecords.h"

namespace api_records_fuzz {

// Reads the body; on success writes, reads the text back and writes again. The first record
// may differ from the second (passwords are never written), the second and third may not.
template <typename Cmd>
void Check(std::string_view body) {
    Cmd first;
    try {
        if (!first.Parse(body)) return;
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    const std::string text = first.Serialize();
    if (!nlohmann::json::accept(text)) std::abort();  // we wrote something that is not JSON
    Cmd second;
    if (!second.Parse(text)) std::abort();  // an error escaping here ends the run too
    Cmd third;
    if (!third.Parse(second.Serialize())) std::abort();
    if (!(second == third) || second.Serialize() != text) std::abort();
}

}  // namespace api_records_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    using api_records_fuzz::Check;
    Check<API::CREATE_GROUP::Command>(body);
    Check<API::EDIT_GROUP::Command>(body);
    Check<API::DELETE_GROUP::Command>(body);
    Check<API::CREATE_USER::Command>(body);
    Check<API::EDIT_USER::Command>(body);
    Check<API::DELETE_USER::Command>(body);
    Check<API::REDIRECT_USER::Command>(body);
    Check<API::REGISTER_USER::Command>(body);
    Check<API::RESULT::Command>(body);
    API::SERVER_INFO::Command info;
    if (info.Parse(body) || !(info == API::SERVER_INFO::Command())) std::abort();
    return 0;
}
