#pragma once

// The messages a RecordingSession kept, read as the JSON frames the core writes. Reading a
// message that is no JSON throws, which fails the test: the core writes only JSON frames to
// these sessions.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/RecordingSession.h"

namespace mvtest {

inline std::vector<nlohmann::json> JsonFrames(const RecordingSession& session) {
    std::vector<nlohmann::json> out;
    for (const std::string& m : session.Written()) out.push_back(nlohmann::json::parse(m));
    return out;
}

// A frame's name: its key ({"connect_response":{...}} is named "connect_response").
inline std::string FrameName(const std::string& message) {
    return nlohmann::json::parse(message).begin().key();
}

inline std::vector<std::string> FrameNames(const std::vector<std::string>& messages) {
    std::vector<std::string> names;
    for (const std::string& m : messages) names.push_back(FrameName(m));
    return names;
}

// The body of the last frame named name; null when there is none.
inline nlohmann::json LastFrame(const RecordingSession& session, const std::string& name) {
    nlohmann::json found;
    for (const auto& f : JsonFrames(session)) {
        if (f.contains(name)) found = f[name];
    }
    return found;
}

}  // namespace mvtest
