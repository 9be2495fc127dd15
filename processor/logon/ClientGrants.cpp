/*
 * Converts grants between a 32-bit word and the named flags of ClientGrants, and derives the word
 * a client is told from a user's grant word. One table pairs each flag with its bit, and both
 * directions walk it, so they cannot disagree on a position. ClientGrantsOfUser fills the flags
 * and serializes them through the same table.
 */
#include "processor/logon/ClientGrants.h"

#include <array>
#include <cstddef>

namespace Processor {

namespace {

using Flag = bool ClientGrants::*;
struct FlagBit {
    Flag flag;
    uint32_t bit;
};

// A flag added to ClientGrants needs a row here, or it is never written and always parses as
// false.
constexpr std::array<FlagBit, 14> kFlagBits{{
    {&ClientGrants::bit0, 0x1},
    {&ClientGrants::bit1, 0x2},
    {&ClientGrants::bit2, 0x4},
    {&ClientGrants::bit3, 0x8},
    {&ClientGrants::bit10, 0x400},
    {&ClientGrants::bit11, 0x800},
    {&ClientGrants::bit12, 0x1000},
    {&ClientGrants::conferencesCreate, 0x20000},
    {&ClientGrants::platformOwner, 0x100000},
    {&ClientGrants::platformAdmin, 0x200000},
    {&ClientGrants::aiAccess, 0x400000},
    {&ClientGrants::recordingsAccess, 0x800000},
    {&ClientGrants::transportUdpDeny, 0x40000000},
    {&ClientGrants::transportConsolidator, 0x80000000},
}};

}  // namespace

uint32_t SerializeClientGrants(const ClientGrants& grants) {
    uint32_t word = 0;
    for (const FlagBit& f : kFlagBits) {
        if (grants.*(f.flag)) word |= f.bit;
    }
    return word;
}

ClientGrants ParseClientGrants(uint32_t word) {
    ClientGrants grants;
    for (const FlagBit& f : kFlagBits) grants.*(f.flag) = (word & f.bit) != 0;
    return grants;
}

uint32_t ClientGrantsOfUser(uint32_t u) {
    ClientGrants g;
    // These seven do not depend on the user: a word of 0 gives 0x1C0D, that is 0x1, 0x4, 0x8,
    // 0x400, 0x800 and 0x1000 together.
    g.bit0 = g.bit2 = g.bit3 = g.bit10 = g.bit11 = g.bit12 = true;
    g.bit1 = false;
    g.conferencesCreate = (u & kGrantConferencesCreate) != 0;
    g.platformOwner = (u & kGrantPlatformOwner) != 0;
    g.platformAdmin = (u & kGrantPlatformAdmin) != 0;
    g.aiAccess = (u & kGrantAiAccess) != 0;
    g.recordingsAccess = (u & kGrantRecordingsAccess) != 0;
    g.transportUdpDeny = (u & kGrantTransportUdpDeny) != 0;
    g.transportConsolidator = (u & kGrantTransportConsolidator) != 0;
    return SerializeClientGrants(g);
}

}  // namespace Processor
