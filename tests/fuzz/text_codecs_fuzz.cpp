// Decoders of outside text never crash; JSON screening always yields valid JSON; Base64 and
// URL component encoding round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/JSONSymbolsScreener.h"
#include "common/URLDecode.h"
#include "common/URLEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    (void)Common::URLDecode(in);
    if (Common::URLDecode(Common::URLEncodeComponent(in)) != in) std::abort();

    if (const auto decoded = Common::fromBase64(in)) {
        // Unused low bits before "=" may differ, so compare the bytes, not the text.
        const auto again = Common::fromBase64(Common::toBase64(*decoded));
        if (!again || *again != *decoded) std::abort();
    }
    const auto back = Common::fromBase64(Common::toBase64(in));
    if (!back || *back != in) std::abort();

    const std::string json = "\"" + Common::JSON::Screen(in) + "\"";
    if (!nlohmann::json::accept(json)) std::abort();
    return 0;
}
