/*
 * Converts the answer to a logon to and from a JSON frame. Serialize writes a fixed core even when
 * its values are 0 or empty, and adds tokens, addresses and session flags only when they are set.
 * Parse insists on the result before it reads anything else.
 */
#include "proto/CmdConnectResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONNECT_RESPONSE {

// Here name comes before redirect_url, the reverse of the member order, and both are texts, so a
// swap compiles. The refresh token, both session flags and the stale conference tag have no
// parameter and must be set afterwards.
Command::Command(Result result, uint32_t server_version, int64_t id, int64_t connection_id,
                 std::string_view access_token, std::string_view name,
                 std::string_view redirect_url, std::string_view secure_key,
                 std::string_view server_name, uint32_t options, uint32_t grants,
                 uint32_t max_output_bitrate)
    : result(result),
      server_version(server_version),
      id(id),
      connection_id(connection_id),
      access_token(access_token),
      redirect_url(redirect_url),
      name(name),
      secure_key(secure_key),
      server_name(server_name),
      options(options),
      grants(grants),
      max_output_bitrate(max_output_bitrate) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        // Command(Result::Banned) gives "result":7, zeros for the other numbers and an empty
        // "name", with no token, url or key.
        w.Number(RESULT, result)
            .Number(SERVER_VERSION, server_version)
            .Number(ID, id)
            .Number(CONNECTION_ID, connection_id)
            .OptText(ACCESS_TOKEN, access_token)
            .OptText(REFRESH_TOKEN, refresh_token)
            .Text(NAME_, name)
            .OptText(REDIRECT_URL, redirect_url)
            .OptText(SECURE_KEY, secure_key)
            .OptText(SERVER_NAME, server_name)
            .Number(OPTIONS, options)
            .Number(GRANTS, grants)
            .Number(MAX_OUTPUT_BITRATE, max_output_bitrate);
        // Written as the word true and not as 1, because Parse accepts only JSON booleans for the
        // two flags.
        if (restore_stale_session) w.Bool(RESTORE_STALE_SESSION, true);
        if (reset_media_transport) w.Bool(RESET_MEDIA_TRANSPORT, true);
        w.OptText(STALE_CONFERENCE_TAG, stale_conference_tag);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    // Read first, so a body without "result" throws before a field of this object has changed.
    ReadAt<uint32_t>(body, RESULT, result);
    const JsonObject& o = ToObjectForAt(body);
    Read<uint32_t>(o, SERVER_VERSION, server_version);
    Read(o, ID, id);
    Read(o, CONNECTION_ID, connection_id);
    Read(o, ACCESS_TOKEN, access_token);
    Read(o, REFRESH_TOKEN, refresh_token);
    Read(o, REDIRECT_URL, redirect_url);
    Read(o, NAME_, name);
    Read(o, SECURE_KEY, secure_key);
    Read(o, SERVER_NAME, server_name);
    Read<uint32_t>(o, OPTIONS, options);
    Read<uint32_t>(o, GRANTS, grants);
    Read<uint32_t>(o, MAX_OUTPUT_BITRATE, max_output_bitrate);
    // Without the key the flag keeps its present value, so a reused Command can carry over an old
    // true.
    if (const nlohmann::json* v = Find(o, RESTORE_STALE_SESSION))
        restore_stale_session = ToBool(*v);
    if (const nlohmann::json* v = Find(o, RESET_MEDIA_TRANSPORT))
        reset_media_transport = ToBool(*v);
    Read(o, STALE_CONFERENCE_TAG, stale_conference_tag);
    return true;
}

}  // namespace Proto::CONNECT_RESPONSE
