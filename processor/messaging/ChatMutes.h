#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

class IWSSession;

namespace Processor {

class ClientContainer;

// Chat mutes: a user silences the web-push notices of a private chat ("contact", the other
// user's id) or of a conference chat ("conference", its tag). Rows of main.db's chat_mutes
// exist exactly while a chat is muted; delivery to online sessions is not affected.
//
// Made per operation on the calling thread, over the core's client registry and main-database
// path; each operation opens its own connection.
class ChatMutes {
public:
    static constexpr size_t kMaxConferenceKey = 128;

    ChatMutes(const ClientContainer& clients, std::string mainDb)
        : clients_(clients), mainDb_(std::move(mainDb)) {}

    // Applies a "chat_mute_update" request object of a logged-on session. A valid one is stored
    // and its answer goes to every live command session of the user; an invalid target is
    // answered to the asking session only, with "result" 0. A session that is not logged on,
    // or a request whose values have the wrong JSON types, gets no answer.
    void Update(const std::shared_ptr<IWSSession>& session, const nlohmann::json& request);

    // Writes the user's mutes as "chat_mute_list" (an empty list when there are none); nothing
    // for a session that is not logged on.
    void SendList(const std::shared_ptr<IWSSession>& session);

    // Whether the owner muted that chat; a failed read counts as not muted.
    bool IsMuted(int64_t owner, std::string_view targetType, std::string_view targetKey) const;

    // The mutes of a conference chat go with it to another tag (its rename, or the setting aside
    // of what an earlier conference left under a tag a new one takes): a mute silences the chat
    // its user muted, never the next one under the tag. A user who muted both keeps one row.
    // False, logged, when main.db could not be changed.
    static bool MoveConference(const std::string& mainDb, std::string_view from,
                               std::string_view to);

    // "dm:" + key for a contact, "conf:" + key for anything else.
    static std::string ChatKey(std::string_view targetType, std::string_view targetKey);

private:
    const ClientContainer& clients_;
    std::string mainDb_;
};

}  // namespace Processor
