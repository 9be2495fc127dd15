#pragma once

#include <map>
#include <shared_mutex>

#include "common/tov/config.h"

namespace tov::config {

// The INI implementation of the store. The file has no quoting: a key ends at the first "=",
// a value at the first ";" or the line end, and both are trimmed. Only digits-only values that
// fit a signed 64-bit number are integers. Guarded by a reader/writer lock: reads run
// concurrently, writes one at a time.
class config_impl_ini : public i_config {
public:
    struct value {
        int kind = 0;  // kText, kInteger or kComment
        int64_t integer = 0;
        std::string text;
        std::string comment;
    };
    static constexpr int kText = 0;
    static constexpr int kInteger = 1;
    static constexpr int kComment = 3;

    explicit config_impl_ini(std::string_view path);
    ~config_impl_ini() override;

    int get_int(std::string_view section, std::string_view key, int def) const override;
    void set_int(std::string_view section, std::string_view key, int value) override;
    int64_t get_int64(std::string_view section, std::string_view key,
                      int64_t def) const override;
    void set_int64(std::string_view section, std::string_view key, int64_t value) override;
    std::string get_string(std::string_view section, std::string_view key,
                           std::string_view def) const override;
    bool set_string(std::string_view section, std::string_view key,
                    std::string_view value) override;
    void delete_value(std::string_view section, std::string_view key) override;
    void delete_key(std::string_view section) override;
    error get_error() const override;
    bool save() override;

    const std::string& file_name() const { return file_name_; }

    // The whole file as save() writes it.
    std::string render() const;

private:
    struct key_less {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const int c = std::string_view(a.first).compare(std::string_view(b.first));
            if (c != 0) return c < 0;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };
    using key_type = std::pair<std::string, std::string>;
    using entries = std::map<key_type, value, key_less>;

    void load_values();
    bool save_locked();
    void assign_text(value& v, std::string_view text);
    value& entry_locked(std::string_view section, std::string_view key);
    const value* find_locked(std::string_view section, std::string_view key) const;
    void render_entry(std::string& out, std::string_view key, const value& v) const;

    const std::string file_name_;
    mutable std::shared_mutex mutex_;
    entries entries_;  // guarded by mutex_
    error error_;      // guarded by mutex_
    bool changed_ = false;  // guarded by mutex_; set by every write, cleared by a good save
};

}  // namespace tov::config
