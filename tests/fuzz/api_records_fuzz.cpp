// Request bodies through every administration API record. Checks that readers fail only by their
// documented errors, and that whatever a reader accepts is written as valid JSON that reads back
// to a record writing the same text again.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/GroupRecords.h"
#include "api/ResultRecords.h"
#include "api/ServerInfo.h"
#include "api/UserRecords.h"
#include "tests/fuzz/RecordRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    fuzz::CheckRoundTrip<API::CREATE_GROUP::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::EDIT_GROUP::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::DELETE_GROUP::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::CREATE_USER::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::EDIT_USER::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::DELETE_USER::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::REDIRECT_USER::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::REGISTER_USER::Command>(body, fuzz::SameText::kYes);
    fuzz::CheckRoundTrip<API::RESULT::Command>(body, fuzz::SameText::kYes);
    API::SERVER_INFO::Command info;
    if (info.Parse(body) || !(info == API::SERVER_INFO::Command())) std::abort();
    return 0;
}
