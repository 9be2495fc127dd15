#pragma once

// A stored user's logon as the client registry holds it after a real one: a recording session
// registered with the user's own type, login, name, number and grants.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "tests/support/RecordingSession.h"

namespace mvtest {

// With s, that session (a RecordingSession of the test's own kind) is the one registered.
inline std::shared_ptr<RecordingSession> LogOnStored(
    Processor::ClientContainer& clients, const Processor::UserList& users, int64_t id,
    std::shared_ptr<RecordingSession> s = std::make_shared<RecordingSession>()) {
    const Processor::Client u = users.GetClient(id);
    EXPECT_NE(
        clients.AddClient(s, u.type, u.login, u.name, id, {}, u.number, u.grants, 0, "key", "", "")
            .id,
        -1)
        << "user " << id << " could not log on";
    return s;
}

}  // namespace mvtest
