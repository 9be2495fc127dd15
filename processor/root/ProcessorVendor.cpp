// The core's update check: the vendor's reports (VendorReports) do it.
#include "processor/core/VendorReports.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

void Processor::CheckUpdates() { parts_->Reports().CheckUpdates(); }

}  // namespace Processor
