/*
 * Holds the non-template half of the readers: lookups that throw, the error builders, the
 * floating-point conversions and the parsing of whole frames. ToNumber sends floating values to
 * the detail functions, which bring them into range before any integer cast. For frames,
 * ParseFrame fills a document and FrameBody then picks the command's value out of it.
 */
#include "proto/JsonReader.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "common/Logger.h"
#include "proto/ParseErrorScope.h"
#include "common/JsonParse.h"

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

const JsonObject& ToObjectForAt(const nlohmann::json& value) {
    if (!value.is_object()) {
        throw nlohmann::json::type_error::create(
            304, std::string("cannot use at() with ") + value.type_name(), &value);
    }
    return *value.get_ptr<const JsonObject*>();
}

// Throws the library's own out_of_range, which does not derive from std::out_of_range, so a
// handler for At's error will not catch this one.
const nlohmann::json& AtMember(const nlohmann::json& value, std::string_view key) {
    const JsonObject& object = ToObjectForAt(value);
    const auto it = object.find(key);
    if (it == object.end()) {
        throw nlohmann::json::out_of_range::create(403, "key '" + std::string(key) + "' not found",
                                                   &value);
    }
    return it->second;
}

void ThrowRangeError(bool signedTarget, const nlohmann::json& value) {
    throw nlohmann::json::type_error::create(
        302,
        signedTarget ? "number out of range for a signed 64-bit field"
                     : "number out of range for an unsigned 64-bit field",
        &value);
}

namespace detail {

namespace {
// Both powers of two are exact as doubles. The largest int64_t is not, and would round up to 2^63,
// hence the strict upper bounds below.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
}  // namespace

uint64_t LowBits(double value) noexcept {
    const double t = std::trunc(value);
    // Infinities and NaN must stop here: fmod would return NaN for them, and casting that to an
    // integer is undefined.
    if (!std::isfinite(t)) return 0;
    // fmod is exact: r is t minus a multiple of 2^64, |r| < 2^64, with the sign of t.
    const double r = std::fmod(t, kTwo64);
    if (r >= 0) return static_cast<uint64_t>(r);
    // A negative double may not be cast to unsigned directly, so the magnitude is cast and
    // subtracted modulo 2^64: -3.7 gives t = r = -3 and returns 2^64 - 3.
    return uint64_t{0} - static_cast<uint64_t>(-r);
}

int64_t ToInt64(double value, const nlohmann::json& context) {
    const double t = std::trunc(value);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(t >= -kTwo63 && t < kTwo63)) ThrowRangeError(true, context);
    return static_cast<int64_t>(t);
}

uint64_t ToUInt64(double value, const nlohmann::json& context) {
    const double t = std::trunc(value);
    if (!(t >= -kTwo63 && t < kTwo64)) ThrowRangeError(false, context);
    // Negative values wrap here: -1.0 passes the check and becomes 2^64 - 1.
    return LowBits(t);
}

}  // namespace detail

std::string DescribeError(const std::exception& e) { return Common::DescribeJsonError(e.what()); }

bool ParseFrame(std::string_view name, std::string_view frame, nlohmann::json& doc) {
    Common::JsonParseError error;
    if (Common::ParseJson(frame, doc, &error)) return true;
    // Decides only whether the failure is logged; the result is false either way.
    if (!ParseErrorLineAllowed()) return false;
    Common::GetLogger(Common::kErrorLogger)
        ->critical("proto::{0} :: error parse json (byte: {1}, what: {2})", name, error.byte,
                   error.what);
    return false;
}

// The reference points into doc, which must outlive its use.
const nlohmann::json& FrameBody(const nlohmann::json& doc, std::string_view name) {
    return At(ToObject(doc), name);
}

}  // namespace Proto
