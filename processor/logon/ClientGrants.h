#pragma once

#include <cstdint>

#include "processor/registry/UserGrant.h"

namespace Processor {

// The grants word a client application is told at logon and in "update_grants": 14 flags, one
// for each bit the client knows, in bit order.
struct ClientGrants {
    bool bit0 = false;
    bool bit1 = false;
    bool bit2 = false;
    bool bit3 = false;
    bool bit10 = false;
    bool bit11 = false;
    bool bit12 = false;
    bool conferencesCreate = false;      // bit 17
    bool platformOwner = false;          // bit 20
    bool platformAdmin = false;          // bit 21
    bool aiAccess = false;               // bit 22
    bool recordingsAccess = false;       // bit 23
    bool transportUdpDeny = false;       // bit 30
    bool transportConsolidator = false;  // bit 31
};

// Each true flag sets its bit; all other bits are 0.
uint32_t SerializeClientGrants(const ClientGrants& grants);
// Each flag from its bit; bits outside the 14 are ignored.
ClientGrants ParseClientGrants(uint32_t word);
// The client grants word of a user grant word.
uint32_t ClientGrantsOfUser(uint32_t userGrants);

}  // namespace Processor
