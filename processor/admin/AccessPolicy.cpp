// The access policy document: who is calling, the state of the caller's named grant bits, the
// fixed catalogues of roles, capabilities and audit events, and what the caller's grant word
// gives. Built from one registry look-up and constants.
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "processor/admin/API.h"
#include "processor/admin/GrantCatalogue.h"
#include "processor/logon/ClientGrants.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {
namespace {

using Json = nlohmann::json;
using Names = std::initializer_list<std::string_view>;

struct Role {
    std::string_view id;
    const char* grant;  // null: no grant bit makes the role
    Names capabilities;
};

struct Capability {
    std::string_view id;
    const char* grant;  // null: everybody has it
    Names roles;
};

// Descriptive catalogues: what a caller may do follows from kEffective below, not from these.
const Role kRoles[] = {
    {"owner",
     "platform.owner",
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "groups.private.create",
      "groups.public.create", "conferences.manage", "conferences.create", "recordings.access",
      "ai.access", "audit.view"}},
    {"admin",
     "platform.admin",
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "conferences.manage",
      "audit.view"}},
    {"verified", "conferences.create", {"conferences.create", "groups.private.create"}},
    {"user", nullptr, {"chat.use", "conferences.join"}},
};

const Capability kCapabilities[] = {
    {"admin.access", "platform.admin", {"owner", "admin"}},
    {"admin.monitoring", "platform.admin", {"owner", "admin"}},
    {"users.manage", "platform.admin", {"owner", "admin"}},
    {"groups.manage", "platform.admin", {"owner", "admin"}},
    {"groups.private.create", "groups.private.create", {"owner", "verified"}},
    {"groups.public.create", "groups.public.create", {"owner"}},
    {"conferences.manage", "platform.admin", {"owner", "admin"}},
    {"conferences.create", "conferences.create", {"owner", "verified"}},
    {"recordings.access", "recordings.access", {"owner"}},
    {"ai.access", "ai.access", {"owner"}},
    {"audit.view", "platform.admin", {"owner", "admin"}},
    {"chat.use", nullptr, {"owner", "admin", "verified", "user"}},
    {"conferences.join", nullptr, {"owner", "admin", "verified", "user"}},
};

// What a grant word gives, in order: each group when the word has any bit of its mask. The
// owner bit is in every mask, so an owner has every capability.
struct Effective {
    uint32_t mask;
    Names capabilities;
};
const Effective kEffective[] = {
    {0, {"chat.use", "conferences.join"}},
    {kGrantPlatformOwner | kGrantPlatformAdmin,
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "conferences.manage",
      "audit.view"}},
    {kGrantPlatformOwner | kGrantConferencesCreate, {"conferences.create"}},
    {kGrantPlatformOwner | kGrantGroupsPrivateCreate, {"groups.private.create"}},
    {kGrantPlatformOwner | kGrantGroupsPublicCreate, {"groups.public.create"}},
    {kGrantPlatformOwner | kGrantRecordingsAccess, {"recordings.access"}},
    {kGrantPlatformOwner | kGrantAiAccess, {"ai.access"}},
};

constexpr std::array<std::string_view, 10> kAuditEvents{
    "user.created",       "user.updated",       "group.created",      "group.updated",
    "conference.created", "conference.updated", "conference.started", "conference.joined",
    "conference.left",    "conference.reviewed"};

Json Array(Names names) {
    Json a = Json::array();
    for (std::string_view n : names) a.push_back(n);
    return a;
}

Json GrantName(const char* grant) { return grant ? Json(grant) : Json(nullptr); }

// The members that are the same in every document, written out.
struct FixedMembers {
    std::string auditEvents, capabilities, roles;
};

const FixedMembers& Fixed() {
    static const FixedMembers fixed = [] {
        Json roles = Json::array();
        for (const Role& r : kRoles) {
            roles.push_back({{"capabilities", Array(r.capabilities)},
                             {"grant", GrantName(r.grant)},
                             {"id", r.id}});
        }
        Json capabilities = Json::array();
        for (const Capability& c : kCapabilities) {
            capabilities.push_back(
                {{"grant", GrantName(c.grant)}, {"id", c.id}, {"roles", Array(c.roles)}});
        }
        return FixedMembers{Json(kAuditEvents).dump(), capabilities.dump(), roles.dump()};
    }();
    return fixed;
}

const char* RoleOf(uint32_t grants) {
    if (grants & kGrantPlatformOwner) return "owner";
    if (grants & kGrantPlatformAdmin) return "admin";
    return "user";
}

}  // namespace

std::string API::GetAccessPolicy(std::string_view token, uint32_t grants) const {
    const Client caller = clients_.GetClientByAccessToken(token);
    const bool known = caller.id != -1;
    const Json currentUser = {{"grants", grants},
                              {"id", caller.id},
                              {"login", known ? caller.login : std::string()},
                              {"name", known ? caller.name : std::string()},
                              {"role", RoleOf(grants)}};

    Json bits = Json::array();
    for (const auto& b : GrantCatalogue::kUserGrantBits) {
        bits.push_back(GrantCatalogue::MakeGrantBit(b.id, b.bit, grants));
    }
    Json effective = Json::array();
    for (const Effective& e : kEffective) {
        if (e.mask != 0 && (grants & e.mask) == 0) continue;
        for (std::string_view name : e.capabilities) effective.push_back(name);
    }

    // The members in ascending key order, as a JSON object writes them; the fixed ones are
    // written once per process.
    const FixedMembers& fixed = Fixed();
    std::string doc;
    doc.reserve(fixed.auditEvents.size() + fixed.capabilities.size() + fixed.roles.size() + 1024);
    doc += "{\"audit_events\":";
    doc += fixed.auditEvents;
    doc += ",\"capabilities\":";
    doc += fixed.capabilities;
    // A login or name that is not UTF-8 (an old row, a hand-edited database) shows U+FFFD in
    // place of its bad bytes instead of costing the administrator the whole document.
    doc += ",\"current_user\":";
    doc += currentUser.dump(-1, ' ', false, Json::error_handler_t::replace);
    doc += ",\"effective_capabilities\":";
    doc += effective.dump();
    doc += ",\"grant_bits\":";
    doc += bits.dump();
    doc += ",\"roles\":";
    doc += fixed.roles;
    doc += '}';
    return doc;
}

}  // namespace Processor
