// Requests through the administration API's router over a fake core: the first byte picks the
// method and the caller, the text up to the first line feed is the path, the rest the body.
// Checks that every request is answered (nothing escapes Handle) with a status the router
// knows and a reply that is empty or valid JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/AdminApiCore.h"

namespace {

mvtest::ApiUnderTest& Api() {
    static mvtest::ApiUnderTest* api = [] {
        auto* t = new mvtest::ApiUnderTest;
        t->core.tokens = {{"owner", {1, 0x100000}}, {"plain", {2, 0x1}}};
        return t;
    }();
    return *api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr int kMethods[] = {2, 4, 3, 5};
    static constexpr const char* kTokens[] = {"owner", "plain", "", "forged"};
    const int method = kMethods[data[0] & 3];
    const char* token = kTokens[(data[0] >> 2) & 3];
    const int version = (data[0] & 0x10) ? 0 : 1;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = rest.find('\n');
    const std::string_view path = rest.substr(0, cut);
    const std::string_view body = cut == std::string_view::npos ? "" : rest.substr(cut + 1);

    auto& t = Api();
    t.core.core_calls.clear();
    int status = 200;
    const std::string reply = t.api.Handle(token, method, version, path, body, &status);
    if (status < 200 || status > 599) std::abort();
    if (!reply.empty() && !nlohmann::json::accept(reply)) std::abort();
    return 0;
}
