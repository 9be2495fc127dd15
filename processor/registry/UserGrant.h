#pragma once

#include <cstdint>

namespace Processor {

// Bits of a user's grants word, as stored with each user (clients.grants), held in every client
// record and carried in access tokens. What a client application is told is another word, made
// from this one (ClientGrants). Unlisted bits are unassigned.
constexpr uint32_t kGrantConferencesCreate = 0x1;
constexpr uint32_t kGrantTransportUdpDeny = 0x10;
constexpr uint32_t kGrantTransportConsolidator = 0x20;
constexpr uint32_t kGrantPlatformOwner = 0x100000;
constexpr uint32_t kGrantPlatformAdmin = 0x200000;
constexpr uint32_t kGrantAiAccess = 0x400000;
constexpr uint32_t kGrantRecordingsAccess = 0x800000;
constexpr uint32_t kGrantGroupsPrivateCreate = 0x1000000;
constexpr uint32_t kGrantGroupsPublicCreate = 0x2000000;

// Bits 20 to 25: the owner's and administrator's rights and the rights only they hand out.
constexpr uint32_t kGrantOwnerRights = kGrantPlatformOwner | kGrantPlatformAdmin | kGrantAiAccess |
                                       kGrantRecordingsAccess | kGrantGroupsPrivateCreate |
                                       kGrantGroupsPublicCreate;
// Either of the administration API's two ranks: platform owner or platform administrator.
constexpr uint32_t kGrantAdministrators = kGrantPlatformOwner | kGrantPlatformAdmin;
// Any of these reads every conference's recordings and the recordings archive.
constexpr uint32_t kGrantRecordingsReaders = kGrantAdministrators | kGrantRecordingsAccess;

}  // namespace Processor
