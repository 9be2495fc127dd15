#pragma once

#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {

class ClientContainer;

// Whether the session is logged on. When it is not, the request's refusal is logged as an
// error ("<what> :: Request from unauthorized session [SECURITY ALERT!]"), a few lines per
// source and window. Any I/O thread.
bool LoggedOnOrRefused(const ClientContainer& clients, const std::shared_ptr<IWSSession>& session,
                       std::string_view what);

}  // namespace Processor
