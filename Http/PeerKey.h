#pragma once

#include "common/PeerKey.h"

namespace Http {

// The front end counts peers by the key every per-peer bound of the process uses.
using PeerKey = Common::PeerKey;

}  // namespace Http
