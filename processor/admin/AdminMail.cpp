// The administration API's mail routes.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "common/JsonParse.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/ApiHelpers.h"

namespace Processor {

// A body that does not parse, lacks `email` or holds another kind of value there leaves the
// address empty, so all these cases meet in the one validity check below.
std::string API::SendTestMail(std::string_view body, int* status) {
    std::string address;
    nlohmann::json doc;
    if (Common::ParseJson(body, doc) && doc.is_object()) {
        const auto it = doc.find("email");
        // The kind is tested first because get<std::string>() throws on a value that is not a
        // string.
        if (it != doc.end() && it->is_string()) {
            address = AdminHelpers::Trim(it->get<std::string>());
            std::transform(address.begin(), address.end(), address.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
    }
    if (!AdminHelpers::IsValidEmail(address)) {
        *status = 400;
        return AdminHelpers::JsonError(400, "Invalid recipient email");
    }
    std::string error;
    // 502 says the failure lies with the mail delivery behind this server, and the core's reason
    // is passed on when it gives one.
    if (!processor_.SendTestEmail(address, error)) {
        *status = 502;
        return AdminHelpers::JsonError(502, error.empty() ? "SMTP test failed" : error);
    }
    return R"({"message":"Test email sent","ok":true})";
}

}  // namespace Processor
