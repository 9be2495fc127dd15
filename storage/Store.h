#pragma once

#include <string>

#include "storage/Config.h"

namespace Storage {

// The object store: stored objects as files under one root directory. This build prepares the
// root; storing and reading objects arrive with the messaging subsystem.
class Store {
public:
    Store() = default;
    explicit Store(Config config) : config_(std::move(config)) {}

    // Makes the store usable with the given configuration: the type must be "fs" and the root
    // directory is created when missing and resolved to its canonical form. False, with the
    // reason in *error (when not null), when that is not possible.
    bool Open(const Config& config, std::string* error);

    bool IsOpen() const { return open_; }
    const Config& GetConfig() const { return config_; }

private:
    Config config_;
    bool open_ = false;
};

}  // namespace Storage
