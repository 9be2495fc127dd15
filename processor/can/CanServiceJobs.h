#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

class IWSSession;

namespace spdlog {
class logger;
}

namespace Processor {

class CanManager;
class ClientContainer;

// Media jobs submitted for a conference (recording, transcription), which act as a service
// account, and the diagnostics messages ("client_diag_hello", "client_diag_report",
// "client_diag_event") through which a logged-on browser client becomes a control node. Owned
// by the core, which it must not outlive; it keeps references to the node manager and the
// client registry. Any I/O thread.
class CanServiceJobs {
public:
    using Session = std::shared_ptr<IWSSession>;

    struct Parts {
        CanManager& can;
        ClientContainer& clients;
        // Issues a service account's access token; false with the refusal.
        std::function<bool(const std::string& account, std::string& token, std::string& error)>
            issueServiceToken;
        // The conference's running statistics session; below 1 when none runs.
        std::function<int64_t(std::string_view tag)> activeConferenceSession;
        // The id of the live conference holding the tag, whose state the recordings index
        // follows from now on; below 1 when no conference holds it.
        std::function<int64_t(std::string_view tag)> followConference;
        // A client's chat-mute request ("chat_mute_update"), which rides the same frames.
        std::function<void(const Session& session, const nlohmann::json& request)> chatMuteUpdate;
    };
    explicit CanServiceJobs(const Parts& parts);
    CanServiceJobs(const CanServiceJobs&) = delete;
    CanServiceJobs& operator=(const CanServiceJobs&) = delete;

    // A job submission (the IProcessor operation SubmitCanJob).
    std::string SubmitJob(std::string_view body, int* status);
    // A media job's service token and conference session; the refusal reply or empty.
    std::string PrepareJob(const std::string& jobType, nlohmann::json& payload, int* status);
    // A client's JSON frame that no command names: a chat-mute request or a diagnostics
    // message; false when it is neither (or no JSON object).
    bool HandleClientCommand(const Session& session, std::string_view frame);
    // A logged-on client's diagnostics message; false when the frame is none of them.
    bool HandleClientDiagnostics(const Session& session, const nlohmann::json& frame);

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    CanManager& can_;
    ClientContainer& clients_;
    const std::function<bool(const std::string&, std::string&, std::string&)> issueServiceToken_;
    const std::function<int64_t(std::string_view)> activeConferenceSession_;
    const std::function<int64_t(std::string_view)> followConference_;
    const std::function<void(const Session&, const nlohmann::json&)> chatMuteUpdate_;
};

}  // namespace Processor
