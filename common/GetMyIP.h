#pragma once

#include <string>

namespace Common {

// The IPv4 address of the first interface that is neither "lo" nor a docker bridge, as the
// system lists them; "127.0.0.1" when there is none.
std::string GetMyIP();

}  // namespace Common
