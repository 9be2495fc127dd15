// The server information document and the addresses it names: ServerInfoDocument builds it.
#include "processor/core/ServerInfoDocument.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

std::string Processor::GetServerInfo(bool full) { return parts_->ServerInfo().Build(full); }

std::string Processor::GetServerAddress() const { return parts_->Settings().bindAddress; }

}  // namespace Processor
