// The server information document and the addresses it names: ServerInfoDocument builds it.
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/core/ServerInfoDocument.h"

namespace Processor {

std::string Processor::GetServerInfo(bool full) { return parts_->serverInfo->Build(full); }

}  // namespace Processor
