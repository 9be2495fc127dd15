// The core's update check: the vendor's reports (VendorReports) do it.
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/core/VendorReports.h"

namespace Processor {

void Processor::CheckUpdates() { parts_->Reports().CheckUpdates(); }

}  // namespace Processor
