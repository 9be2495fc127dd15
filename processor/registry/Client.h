#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processor/IWSSession.h"
#include "processor/registry/DeviceContainer.h"
#include "processor/registry/UserGrant.h"
#include "proto/Group.h"
#include "proto/Member.h"

namespace Processor {

// Which channel a client-registry entry is. Not the channel numbers of "connect_request"
// (0 command, 1 media, 2 blob): the logon maps one to the other.
enum class ConnectionType : int32_t {
    ctNone = 0,     // a fresh record and every user-directory record
    ctCommand = 1,  // the command WebSocket; the only kind that can turn stale
    ctBlob = 2,
    ctMedia = 3,
};

constexpr uint32_t kDefaultMaxInputBitrate = 0x40000000;

// A user as the registries hold it. In the client registry: one connection of a logged-on user
// (session, connection number, devices, SSRCs, stale state). The statistics rows of its stay in
// a conference are the conference's (ConferenceContainer::Client::rows). In the user
// directory: the stored user, with no session and connection_id -1.
//
// A plain value: copies share only the session; everything else is copied deeply. A record
// with id -1 is the empty record that failed look-ups return.
struct Client {
    int64_t id = -1;
    int32_t connection_id = -1;
    std::shared_ptr<IWSSession> session;
    Proto::MemberType type = Proto::MemberType::Undefined;
    ConnectionType connection_type = ConnectionType::ctNone;
    int32_t number = 0;
    std::string access_token;
    // When the entry's access token was issued, seconds since the epoch, as the logon dated it
    // (after the user's token floor); 0: not dated. A token the user's floor has passed since
    // opens nothing, whoever holds it.
    int64_t token_time = 0;
    // A blob or media entry: the command session it logged on under, when exactly one command
    // session held its token then; empty otherwise (and for command entries).
    std::weak_ptr<IWSSession> command_session;
    std::string login;
    std::string password;  // directory records only
    std::string name;
    std::string control_instance_id;
    std::vector<Proto::Group> groups;
    uint64_t time_limit = 0;
    DeviceContainer devices;
    std::vector<uint32_t> ssrcs;  // each value at most once
    std::string secure_key;
    uint32_t grants = 0;  // UserGrant.h bits
    uint32_t max_input_bitrate = kDefaultMaxInputBitrate;
    // The peer as the session reported it when it was registered: log lines written after the
    // socket closed still name it (the session itself then reports nothing).
    std::string peer_ip;
    std::string peer_port;
    bool stale = false;
    uint64_t stale_generation = 0;
    int64_t stale_time = 0;  // monotonic nanoseconds when marked stale; 0: not set
    // Claimed by the one path that ends the session (a logout, a sweep of stale entries, the
    // removal of a restored user's leftovers); no other path ends, restores or marks it.
    bool ending = false;
};

}  // namespace Processor
