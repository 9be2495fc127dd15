#include "storage/Store.h"

#include <filesystem>
#include <system_error>

#include "common/FSHelpers.h"

namespace Storage {

bool Store::Open(const Config& config, std::string* error) {
    open_ = false;
    auto fail = [error](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (config.type != "fs") return fail("unsupported storage type \"" + config.type + "\"");
    if (config.root.empty()) return fail("storage root is empty");
    std::string reason;
    if (!Common::MakeFolders(config.root, reason)) {
        return fail("can't create root directory: " + reason);
    }
    std::error_code ec;
    const auto root = std::filesystem::canonical(config.root, ec);
    if (ec) return fail("can't resolve root directory: " + ec.message());
    if (!std::filesystem::is_directory(root, ec)) return fail("root is not a directory");
    config_ = config;
    config_.root = root.string();
    open_ = true;
    return true;
}

}  // namespace Storage
