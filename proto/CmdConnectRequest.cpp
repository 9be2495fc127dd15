/*
 * Converts a client's logon to and from a JSON frame that carries only the members that are set,
 * so a short frame relies on the defaults of the Command it is read into.
 */
#include "proto/CmdConnectRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONNECT_REQUEST {

// Takes no avatar hashes; a caller that has them sets avatar_hashes afterwards. The five texts
// share one type, so swapped arguments still compile.
Command::Command(ClientType client_type, ChannelType channel_type, uint32_t client_version,
                 std::string_view system, std::string_view login, std::string_view password,
                 std::string_view access_token, std::string_view control_instance_id)
    : client_type(client_type),
      channel_type(channel_type),
      client_version(client_version),
      system(system),
      login(login),
      password(password),
      access_token(access_token),
      control_instance_id(control_instance_id) {}

// The returned text holds the password and access token in readable form, so it must be kept out
// of logs.
std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.OptNumber(CLIENT_TYPE, client_type)
            .OptNumber(CHANNEL_TYPE, channel_type)
            .OptNumber(CLIENT_VERSION, client_version)
            .OptText(SYSTEM, system)
            .OptText(LOGIN, login)
            .OptText(PASSWORD, password)
            .OptText(ACCESS_TOKEN, access_token)
            .OptText(CONTROL_INSTANCE_ID, control_instance_id);
        if (!avatar_hashes.empty()) WriteAvatarHashes(w, AVATAR_HASHES, avatar_hashes);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read<uint32_t>(body, CLIENT_TYPE, client_type);
        Read<uint32_t>(body, CHANNEL_TYPE, channel_type);
        Read<uint32_t>(body, CLIENT_VERSION, client_version);
        Read(body, SYSTEM, system);
        Read(body, LOGIN, login);
        Read(body, PASSWORD, password);
        Read(body, ACCESS_TOKEN, access_token);
        Read(body, CONTROL_INSTANCE_ID, control_instance_id);
        if (const nlohmann::json* hashes = Find(body, AVATAR_HASHES)) {
            ReadAvatarHashes(*hashes, avatar_hashes);
        }
    });
}

}  // namespace Proto::CONNECT_REQUEST
