#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

// Tells the members of one stored conference (by its id, under whatever tag it holds) what
// changed in it, without resending anybody's
// whole list: every command session of every member (and of the founder) gets a conference
// list holding that one conference. The record is the one the full list holds (stored fields,
// listed schedule, members in rank order), with who takes part now: a member with a session in
// the conference is listed in state 3 with the camera, microphone and screen of that session
// itself; the others with their presence (2 logged on, 1 not).
//
// Reads the conference's row on its own connection; a read that fails is logged on `error` and
// nothing is sent (the next full list brings the change).
void SendConferenceToItsMembers(int64_t conferenceId, const std::string& mainDbPath,
                                const ConferenceContainer& conferences,
                                const ClientContainer& clients, const UserList& users,
                                spdlog::logger& error);

}  // namespace Processor
