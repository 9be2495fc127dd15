/*
 * Keeps a connection's capture devices in a hash map keyed by device id, where every operation is
 * one lookup and an unknown id is never an error. Readers answer an unknown id with a fallback
 * value, and writers other than AddDevice leave the map as it was.
 */
#include "processor/registry/DeviceContainer.h"

namespace Processor {

void DeviceContainer::AddDevice(int32_t id, DeviceTypeValue type, uint32_t resolution,
                                std::string_view name, std::string_view metadata) {
    // Starts from the member defaults, so the codecs, which no argument carries, are reset too.
    DeviceValues values;
    values.type = type;
    values.resolution = resolution;
    values.name = name;
    values.metadata = metadata;
    devices_.insert_or_assign(id, std::move(values));
}

void DeviceContainer::DeleteDevice(int32_t id) { devices_.erase(id); }

DeviceTypeValue DeviceContainer::GetType(int32_t id) const {
    const auto it = devices_.find(id);
    // A device may also be stored as Undefined, so this result alone does not prove that the id is
    // absent.
    return it == devices_.end() ? Proto::DeviceType::Undefined : it->second.type;
}

uint32_t DeviceContainer::GetResolution(int32_t id) const {
    const auto it = devices_.find(id);
    return it == devices_.end() ? kNoResolution : it->second.resolution;
}

void DeviceContainer::SetResolution(int32_t id, uint32_t resolution) {
    // Uses find rather than operator[], which would create a default record for an unknown id.
    if (const auto it = devices_.find(id); it != devices_.end()) it->second.resolution = resolution;
}

std::string DeviceContainer::GetName(int32_t id) const {
    const auto it = devices_.find(id);
    return it == devices_.end() ? std::string() : it->second.name;
}

}  // namespace Processor
