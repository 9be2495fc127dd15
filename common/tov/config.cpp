/*
 * Holds one settings store for the whole process and forwards the free functions to it. Each call
 * takes its own shared_ptr under a shared lock and uses the store after the lock is released, so a
 * store being replaced lives until calls already using it are done. Replacement detaches the old
 * store, drops it, then loads and installs the new one; calls made in between find no store.
 */
#include "common/tov/config.h"

#include <mutex>
#include <shared_mutex>

#include "common/tov/config_impl_ini.h"

namespace tov::config {
namespace {

// The installed store. Destroyed at normal process exit, which writes pending changes.
struct Holder {
    std::shared_mutex mutex;
    std::shared_ptr<i_config> store;  // guarded by mutex
    ~Holder() {
        // Declared outside the locked block, so that the store is released after the mutex is
        // unlocked and its file writing does not run under the lock.
        std::shared_ptr<i_config> last;
        {
            std::unique_lock lock(mutex);
            last.swap(store);
        }
    }
};

Holder& holder() {
    // Built on the first call, which C++ guarantees to happen once even when threads race.
    static Holder h;
    return h;
}

}  // namespace

std::shared_ptr<i_config> instance() {
    Holder& h = holder();
    std::shared_lock lock(h.mutex);
    return h.store;
}

bool use_ini_file(std::string_view path) {
    Holder& h = holder();
    std::shared_ptr<i_config> old;
    {
        std::unique_lock lock(h.mutex);
        old.swap(h.store);
    }
    old.reset();  // writes the old store's changes before the file is read again

    // Loading runs without the lock, so other threads do not wait for the file.
    auto fresh = std::make_shared<config_impl_ini>(path);
    // Read before the move below, which leaves fresh null.
    const bool ok = fresh->get_error().code == 0;
    std::unique_lock lock(h.mutex);
    h.store = std::move(fresh);
    return ok;
}

int get_int(std::string_view section, std::string_view key, int def) {
    const auto s = instance();
    return s ? s->get_int(section, key, def) : -1;
}

void set_int(std::string_view section, std::string_view key, int value) {
    if (const auto s = instance()) s->set_int(section, key, value);
}

int64_t get_int64(std::string_view section, std::string_view key, int64_t def) {
    const auto s = instance();
    return s ? s->get_int64(section, key, def) : -1;
}

void set_int64(std::string_view section, std::string_view key, int64_t value) {
    if (const auto s = instance()) s->set_int64(section, key, value);
}

std::string get_string(std::string_view section, std::string_view key, std::string_view def) {
    const auto s = instance();
    return s ? s->get_string(section, key, def) : std::string();
}

bool set_string(std::string_view section, std::string_view key, std::string_view value) {
    const auto s = instance();
    return s ? s->set_string(section, key, value) : false;
}

void delete_value(std::string_view section, std::string_view key) {
    if (const auto s = instance()) s->delete_value(section, key);
}

void delete_key(std::string_view section) {
    if (const auto s = instance()) s->delete_key(section);
}

error get_error() {
    const auto s = instance();
    return s ? s->get_error() : error{};
}

bool save() {
    const auto s = instance();
    return s ? s->save() : false;
}

}  // namespace tov::config
