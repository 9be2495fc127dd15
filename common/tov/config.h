#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The process-wide settings store. One INI file is read completely when the store is
// installed; every read is answered from memory. Changes are kept in memory and written back
// by save() or when the store is destroyed (replaced, or at normal process exit).
// All functions may be called from any thread once use_ini_file has returned.
namespace tov {

namespace config {

struct error {
    // 0 no error; 1 the file cannot be opened for reading or writing; 2 a number in the file is
    // out of range (no longer raised: such a value is kept as text); 3 a value was refused
    // because the file format cannot keep it.
    int code = 0;
    std::string operation;
    std::string message;
};

}  // namespace config

class i_config {
public:
    virtual ~i_config() = default;

    virtual int get_int(std::string_view section, std::string_view key, int def) const = 0;
    virtual void set_int(std::string_view section, std::string_view key, int value) = 0;
    virtual int64_t get_int64(std::string_view section, std::string_view key,
                              int64_t def) const = 0;
    virtual void set_int64(std::string_view section, std::string_view key, int64_t value) = 0;
    virtual std::string get_string(std::string_view section, std::string_view key,
                                   std::string_view def) const = 0;
    // False, with get_error() telling why, when the value holds a character the file cannot
    // keep (CR, LF, NUL, ";" or a bracket pair); the store is then left unchanged.
    virtual bool set_string(std::string_view section, std::string_view key,
                            std::string_view value) = 0;
    virtual void delete_value(std::string_view section, std::string_view key) = 0;
    virtual void delete_key(std::string_view section) = 0;
    virtual config::error get_error() const = 0;
    // Writes pending changes to the file now (atomically); does nothing when nothing changed.
    // False, with get_error() telling
    // why, when the file could not be written; the old file is then left as it was.
    virtual bool save() = 0;
};

namespace config {

// Every function below forwards to the installed store. Without one, reads give -1 (or the
// empty string) whatever the default, and writes do nothing.
int get_int(std::string_view section, std::string_view key, int def);
void set_int(std::string_view section, std::string_view key, int value);
int64_t get_int64(std::string_view section, std::string_view key, int64_t def);
void set_int64(std::string_view section, std::string_view key, int64_t value);
std::string get_string(std::string_view section, std::string_view key, std::string_view def);
bool set_string(std::string_view section, std::string_view key, std::string_view value);
void delete_value(std::string_view section, std::string_view key);
void delete_key(std::string_view section);
error get_error();
bool save();

// Replaces the installed store by one loaded from path (the old one is destroyed first, which
// writes its changes). True when the file was read completely or does not exist; the new store
// stays installed either way.
bool use_ini_file(std::string_view path);

// The installed store, or null.
std::shared_ptr<i_config> instance();

}  // namespace config
}  // namespace tov
