// The core's operations behind the web client's files, the client packages, the manuals and
// the PKI page: the installation's files (InstalledContent, StaticFiles).
#include "common/Settings.h"
#include "processor/StaticContent.h"
#include "processor/core/DatabasePaths.h"
#include "processor/core/InstalledContent.h"
#include "processor/core/ServerInfoDocument.h"
#include "processor/core/StaticFiles.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

std::string Processor::GetDataFromFile(const std::string& path) { return LoadFile(path); }

StaticContent Processor::GetStaticContent(std::string_view path) const {
    return LoadStaticContent(path, parts_->ErrorLog());
}

std::string Processor::GetBinFile(std::string_view fileName) const {
    return LoadFile(GetInstallPath() + "bin/" + std::string(fileName));
}

std::string Processor::GetDocFile(std::string_view fileName) const {
    return LoadFile(GetInstallPath() + "doc/" + std::string(fileName));
}

std::string Processor::GetPkiRootCA() const { return LoadPkiRootCA(); }

std::string Processor::GetPkiPage() const {
    return BuildPkiPage(parts_->ServerInfo().ConnectHost(), Common::Read(Common::Settings::kPort),
                        IsPkiActive());
}

}  // namespace Processor
