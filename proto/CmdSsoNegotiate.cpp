/*
 * Writes and reads both halves of the sign-on exchange, the client's request and the server's
 * response. Both Parse methods go through one shared routine that parses the text, passes the body
 * object to a small field reader and turns exceptions into a logged false. The tokens pass through
 * as plain text.
 */
#include "proto/CmdSsoNegotiate.h"

#include <spdlog/spdlog.h>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/ParseErrorScope.h"

namespace Proto {

namespace {

constexpr std::string_view STEP = "step";
constexpr std::string_view SPN = "spn";
constexpr std::string_view IN_TOKEN_B64 = "in_token_b64";
constexpr std::string_view STATUS = "status";
constexpr std::string_view OUT_TOKEN_B64 = "out_token_b64";
constexpr std::string_view USER = "user";
constexpr std::string_view ERROR_ = "error";
constexpr std::string_view ERR_CODE = "err_code";

// Parses the frame and hands the object under the name (null when the value is not an
// object) to read. Every error ends in one critical line and false. The messages never quote
// the frame: a token is a credential.
template <typename ReadFn>
bool ParseCatchingAll(std::string_view name, std::string_view frame, ReadFn&& read) noexcept {
    try {
        nlohmann::json doc;
        Common::JsonParseError error;
        if (!Common::ParseJson(frame, doc, &error)) {
            // A suppressed line changes nothing for the caller, who gets false either way. If the
            // logging itself throws, the catch below takes over.
            if (!ParseErrorLineAllowed()) return false;
            Common::GetLogger(Common::kErrorLogger)
                ->critical("proto::{0} :: parse error (byte:{1}, what:{2})", name, error.byte,
                           error.what);
            return false;
        }
        // The callback writes straight into the caller's record. When a later field throws, the
        // fields read before it stay overwritten, so a record must not be used after a false
        // result.
        read(AsObject(FrameBody(doc, name)));
        return true;
    } catch (const std::exception& e) {
        // This function is noexcept, so an exception escaping from the logging here would
        // terminate the process.
        try {
            if (!ParseErrorLineAllowed()) return false;
            Common::GetLogger(Common::kErrorLogger)
                ->critical("proto::{0} :: parse error (what:{1})", name, DescribeError(e));
        } catch (...) {
            // Logging failed (out of memory): the false result still tells the caller.
        }
        return false;
    }
}

}  // namespace

namespace SSO_NEGOTIATE_REQUEST {

Command::Command(uint32_t step, std::string_view spn, std::string_view in_token_b64)
    : step(step), spn(spn), in_token_b64(in_token_b64) {}

std::string Command::Serialize() const {
    std::string out;
    // The temporary writer lives until the end of this statement, so the frame is closed by
    // EndFrame before out is returned.
    JsonWriter(out)
        .BeginFrame(NAME)
        .OptNumber(STEP, step)
        .OptText(SPN, spn)
        .OptText(IN_TOKEN_B64, in_token_b64)
        .EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) noexcept {
    return ParseCatchingAll(NAME, frame, [this](const JsonObject* o) {
        // A body that is not an object is no error: the fields keep their values and Parse returns
        // true.
        if (o == nullptr) return;
        Read<uint32_t>(*o, STEP, step);
        Read(*o, SPN, spn);
        Read(*o, IN_TOKEN_B64, in_token_b64);
    });
}

}  // namespace SSO_NEGOTIATE_REQUEST

namespace SSO_NEGOTIATE_RESPONSE {

Command::Command(SSOStatus status, std::string_view out_token_b64, std::string_view user,
                 std::string_view error, uint32_t err_code)
    : status(status), out_token_b64(out_token_b64), user(user), error(error), err_code(err_code) {}

std::string Command::Serialize() const {
    std::string out;
    // The status is written even when it is 0, unlike the optional members after it. The cast
    // fixes the wire form as unsigned, which the reader matches with uint32_t.
    JsonWriter(out)
        .BeginFrame(NAME)
        .Number(STATUS, static_cast<uint32_t>(status))
        .OptText(OUT_TOKEN_B64, out_token_b64)
        .OptText(USER, user)
        .OptText(ERROR_, error)
        .OptNumber(ERR_CODE, err_code)
        .EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) noexcept {
    return ParseCatchingAll(NAME, frame, [this](const JsonObject* o) {
        // As in the request, a non-object body gives true with the status unchanged, so a fresh
        // record still says Undefined.
        if (o == nullptr) return;
        Read<uint32_t>(*o, STATUS, status);
        Read(*o, OUT_TOKEN_B64, out_token_b64);
        Read(*o, USER, user);
        Read(*o, ERROR_, error);
        Read<uint32_t>(*o, ERR_CODE, err_code);
    });
}

}  // namespace SSO_NEGOTIATE_RESPONSE

}  // namespace Proto
