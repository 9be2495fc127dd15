// The core's recordings archive: the recording index builds it over the worker-node manager.
#include "processor/Processor.h"
#include "processor/can/CanManager.h"
#include "processor/can/RecordingIndex.h"
#include "processor/core/CoreParts.h"

namespace Processor {

std::string Processor::GetRecordingsArchive() { return parts_->recordings->Archive(*parts_->can); }

}  // namespace Processor
