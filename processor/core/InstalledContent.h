#pragma once

#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Processor {

struct StaticContent;

// What the installation serves as it stands on disk: the web client's files under its content
// folder, and the internal CA's root certificate. Any thread.

// The file a request path names under the content folder (a path without a known extension
// names a folder, whose index.html is served), with its type and caching; a missing file is
// the 404 page, logged (the path only, rate-limited) on error as a warning.
StaticContent LoadStaticContent(std::string_view path, spdlog::logger& error);
// The internal CA's root certificate ("<Certs>/root/rootCA.crt"); empty when there is none.
std::string LoadPkiRootCA();
// Whether the PKI page offers the internal CA: its root certificate is there and its server
// certificate is in use (generated at start, or configured).
bool IsPkiActive();

}  // namespace Processor
