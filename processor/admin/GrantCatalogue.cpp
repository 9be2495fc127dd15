/*
 * Renders 32-bit grant words as JSON. The conference and member forms run one shared template over
 * their own name tables, while user grants are rendered one bit per call.
 */
#include "processor/admin/GrantCatalogue.h"

#include <nlohmann/json.hpp>

#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"

namespace Processor::GrantCatalogue {
namespace {

template <typename Names>
nlohmann::json Flags(const Names& names, uint32_t grants) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, mask] : names) doc[std::string(name)] = (grants & mask) != 0;
    return doc;
}

}  // namespace

nlohmann::json MakeGrantBit(std::string_view name, uint32_t bit, uint32_t grants) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the modulo: bit 33 tests bit 1 but
    // is still reported as 33.
    return {{"bit", bit}, {"enabled", ((grants >> (bit % 32)) & 1u) != 0}, {"id", name}};
}

nlohmann::json MakeConferenceGrantJson(uint32_t grants) {
    return Flags(ConferenceGrant::kNames, grants);
}

nlohmann::json MakeMemberGrantJson(uint32_t grants) { return Flags(MemberGrant::kNames, grants); }

}  // namespace Processor::GrantCatalogue
