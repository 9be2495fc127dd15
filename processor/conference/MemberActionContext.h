#pragma once

#include <string>
#include <vector>

#include "processor/conference/Conferences.h"
#include "processor/registry/Client.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdMemberAction.h"

namespace Processor {

// A member action that passed the entry checks: who sent it, in which conference, and the
// conference's connected entries as they stood after the rights rule.
struct Conferences::MemberActionContext {
    const Session& session;
    const Proto::MEMBER_ACTION::Command& cmd;
    const Client& actor;
    std::string tag;
    int64_t founder = -1;
    std::vector<ConferenceContainer::Client> present;
};

// The notice of an action from the actor (no targets); the refusal has result 2 and nothing
// else.
std::string MemberActionNotice(Proto::MEMBER_ACTION::Action action, int64_t actorId,
                               const std::string& actorName, uint32_t grants);
std::string MemberActionRefusal();

}  // namespace Processor
