// The core's recordings archive: the recording index builds it over the worker-node manager.
#include "processor/can/CanManager.h"
#include "processor/can/RecordingIndex.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

std::string Processor::GetRecordingsArchive() {
    return parts_->Recordings().Archive(parts_->Can());
}

}  // namespace Processor
