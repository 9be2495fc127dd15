#include "proto/JsonReader.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "common/Logger.h"

namespace Proto {

const nlohmann::json& At(const JsonObject& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::out_of_range("map::at");
    return it->second;
}

void ThrowTypeError(std::string_view expected, const nlohmann::json& value) {
    std::string text = "type must be ";
    text.append(expected).append(", but is ").append(value.type_name());
    throw nlohmann::json::type_error::create(302, text, &value);
}

namespace detail {

uint64_t TruncateBits(double value, bool signedTarget) noexcept {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    const double t = std::trunc(value);
    if (std::isnan(t)) return 0;
    if (t >= kTwo63) {
        if (signedTarget) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return t >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(t);
    }
    if (t < -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    return static_cast<uint64_t>(static_cast<int64_t>(t));
}

}  // namespace detail

namespace {

// The parser's description without its "; last read: '...'" part, which quotes the frame.
std::string Describe(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (const size_t cut = what.find("; last read: "); cut != std::string::npos) {
        what.erase(cut);
    }
    return what;
}

}  // namespace

bool ParseFrame(std::string_view name, std::string_view frame, nlohmann::json& doc) {
    try {
        doc = nlohmann::json::parse(frame.begin(), frame.end());
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        Common::GetLogger(Common::kErrorLogger)
            ->critical("proto::{0} :: error parse json (byte: {1}, what: {2})", name, e.byte,
                       Describe(e));
    } catch (const nlohmann::json::exception& e) {
        // A number too large for a double: the parser does not say where.
        Common::GetLogger(Common::kErrorLogger)
            ->critical("proto::{0} :: error parse json (byte: {1}, what: {2})", name, 0,
                       Describe(e));
    }
    return false;
}

const nlohmann::json& FrameBody(const nlohmann::json& doc, std::string_view name) {
    return At(ToObject(doc), name);
}

}  // namespace Proto
