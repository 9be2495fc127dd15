#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "processor/can/RecordingIndex.h"

namespace Processor {

class CanManager;

// The job behind an id as the recording index keeps it: its type, age, conference (tag, session
// and id) and uploader, the user that uploaderOf finds behind the access token its payload carries
// (the one minted at submission, or one the submitter put there; below 1 when none is valid). Empty
// when the node manager holds no such job. Any thread.
std::optional<RecordingIndex::HeldJob> FindHeldJob(
    const CanManager& can, const std::string& jobId,
    const std::function<int64_t(const std::string& token)>& uploaderOf);

}  // namespace Processor
