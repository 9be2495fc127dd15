#pragma once

#include <cstdint>

namespace Security {

// The entry points whose failed secrets count toward an address's ban, each on its own:
// client logons, the HTTP API with stored objects (AdminPanel), the partner API and the
// worker-node link (Mesh). The values are stored in security.db.
enum class InterfaceType : int32_t { ClientApplication = 1, AdminPanel = 2, API = 3, Mesh = 4 };

}  // namespace Security
