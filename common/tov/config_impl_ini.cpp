#include "common/tov/config_impl_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/tov/path_tools.h"

namespace tov::config {
namespace {

constexpr std::string_view kLoadOp = "config_impl_ini::load_values()";
constexpr std::string_view kSaveOp = "config_impl_ini::save_values()";
constexpr std::string_view kSetOp = "config_impl_ini::set_string()";

// White space as the C library classifies it in the default locale.
constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

std::string_view slice(std::string_view s, size_t from, size_t to) {
    if (from >= s.size()) return {};
    return s.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

// A value that the file format would not give back unchanged: line breaks and NUL end the
// line, ";" starts a comment and a bracket pair turns the line into a section header.
bool storable(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0;", 4)) != std::string_view::npos) return false;
    return text.find('[') == std::string_view::npos || text.find(']') == std::string_view::npos;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

config_impl_ini::config_impl_ini(std::string_view path) : file_name_(tov::real_path(path)) {
    load_values();
}

config_impl_ini::~config_impl_ini() {
    std::unique_lock lock(mutex_);
    if (changed_) save_locked();
}

void config_impl_ini::assign_text(value& v, std::string_view text) {
    v.kind = kText;
    v.text.assign(text);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return;
    // Digits that do not fit 64 bits stay a text value rather than stopping the load.
    int64_t number = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
        v.kind = kInteger;
        v.integer = number;
    }
}

config_impl_ini::value& config_impl_ini::entry_locked(std::string_view section,
                                                      std::string_view key) {
    auto it = entries_.find(std::pair{section, key});
    if (it == entries_.end()) {
        it = entries_.emplace(key_type{std::string(section), std::string(key)}, value{}).first;
    }
    return it->second;
}

const config_impl_ini::value* config_impl_ini::find_locked(std::string_view section,
                                                           std::string_view key) const {
    const auto it = entries_.find(std::pair{section, key});
    return it == entries_.end() ? nullptr : &it->second;
}

void config_impl_ini::load_values() {
    std::unique_lock lock(mutex_);
    error_ = {};
    std::error_code ec;
    const bool isDirectory = std::filesystem::is_directory(file_name_, ec);
    std::ifstream in;
    if (!isDirectory) in.open(file_name_, std::ios::binary);
    if (!in.is_open()) {
        if (isDirectory || std::filesystem::exists(file_name_, ec)) {
            error_ = {1, std::string(kLoadOp), "Error opening config file: " + file_name_};
        }
        return;
    }
    std::string section;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string_view line(raw);
        const size_t semi = line.find(';');
        const size_t open = line.find('[');
        // The first "]" after the "["; a stray "]" before the "[" does not close a name.
        const size_t close = open == std::string_view::npos ? open : line.find(']', open + 1);
        const size_t eq = line.find('=');

        if (open != std::string_view::npos && close != std::string_view::npos && close < semi) {
            section = trim(slice(line, open + 1, close));
            continue;
        }
        if (eq != std::string_view::npos && eq < semi) {
            value& v = entry_locked(section, trim(line.substr(0, eq)));
            assign_text(v, trim(slice(line, eq + 1, semi)));
            if (semi != std::string_view::npos) v.comment = trim(line.substr(semi + 1));
            continue;
        }
        if (semi != std::string_view::npos) {
            value& v = entry_locked(section, {});
            v.kind = kComment;
            v.comment = trim(line.substr(semi + 1));
        }
    }
}

int config_impl_ini::get_int(std::string_view section, std::string_view key, int def) const {
    // Keeps the low 32 bits, as a narrowing conversion does.
    return static_cast<int>(static_cast<uint32_t>(get_int64(section, key, def)));
}

void config_impl_ini::set_int(std::string_view section, std::string_view key, int value) {
    set_int64(section, key, value);
}

int64_t config_impl_ini::get_int64(std::string_view section, std::string_view key,
                                   int64_t def) const {
    std::shared_lock lock(mutex_);
    const value* v = find_locked(section, key);
    return v && v->kind == kInteger ? v->integer : def;
}

void config_impl_ini::set_int64(std::string_view section, std::string_view key, int64_t number) {
    // Stored as the line that save() writes would load back: a negative number is a text.
    const std::string text = std::to_string(number);
    std::unique_lock lock(mutex_);
    assign_text(entry_locked(section, key), text);
    changed_ = true;
}

std::string config_impl_ini::get_string(std::string_view section, std::string_view key,
                                        std::string_view def) const {
    std::shared_lock lock(mutex_);
    const value* v = find_locked(section, key);
    return v ? v->text : std::string(def);
}

bool config_impl_ini::set_string(std::string_view section, std::string_view key,
                                 std::string_view text) {
    std::unique_lock lock(mutex_);
    if (!storable(text) || !storable(key) || !storable(section) ||
        key.find('=') != std::string_view::npos) {
        error_ = {3, std::string(kSetOp),
                  "Value of [" + std::string(section) + "] " + std::string(key) +
                      " holds a line break, NUL, \";\" or a bracket pair, which the "
                      "configuration file cannot keep"};
        return false;
    }
    // Trimmed as a reload would trim it, so that reads now and after a restart agree.
    assign_text(entry_locked(section, key), trim(text));
    changed_ = true;
    return true;
}

void config_impl_ini::delete_value(std::string_view section, std::string_view key) {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(std::pair{section, key}); it != entries_.end()) entries_.erase(it);
    changed_ = true;
}

void config_impl_ini::delete_key(std::string_view) {
    // Sections are never removed as a whole; nothing in the server asks for it.
}

error config_impl_ini::get_error() const {
    std::shared_lock lock(mutex_);
    return error_;
}

bool config_impl_ini::save() {
    std::unique_lock lock(mutex_);
    // An unchanged store never rewrites the file, which keeps its comments and layout.
    return !changed_ || save_locked();
}

void config_impl_ini::render_entry(std::string& out, std::string_view key, const value& v) const {
    if (v.kind == kComment) {
        if (!v.comment.empty()) out.append("; ").append(v.comment);
        out.push_back('\n');
        return;
    }
    out.append(key).append(" = ");
    if (v.kind == kInteger) {
        out.append(std::to_string(v.integer));
    } else {
        out.append(v.text);
    }
    if (!v.comment.empty()) out.append(" ; ").append(v.comment);
    out.push_back('\n');
}

std::string config_impl_ini::render() const {
    // Caller holds the lock (or owns the object exclusively).
    std::string out;
    // Lines above the first header belong to the section with the empty name; they are written
    // first, without a header, so that they load back into the same section.
    auto it = entries_.begin();
    for (; it != entries_.end() && it->first.first.empty(); ++it) {
        render_entry(out, it->first.second, it->second);
    }
    bool first = out.empty();
    const std::string* current = nullptr;
    for (; it != entries_.end(); ++it) {
        if (!current || *current != it->first.first) {
            current = &it->first.first;
            if (!first) out.push_back('\n');
            first = false;
            out.append("[").append(*current).append("]\n");
        }
        render_entry(out, it->first.second, it->second);
    }
    return out;
}

bool config_impl_ini::save_locked() {
    error_ = {};
    const std::string content = render();
    const auto fail = [this](const std::string& why) {
        error_ = {1, std::string(kSaveOp), "Error write to config file: " + file_name_ + ": " + why};
        return false;
    };

    // Written beside the old file and renamed over it, so a crash leaves either the old or the
    // new file, never a half one.
    std::string tmp = file_name_ + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return fail(std::strerror(errno));
    struct stat old {};
    if (::stat(file_name_.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

    const bool written = write_all(fd, content) && ::fsync(fd) == 0;
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(tmp.c_str());
        return fail(std::strerror(written ? errno : write_errno));
    }
    if (::rename(tmp.c_str(), file_name_.c_str()) != 0) {
        const int rename_errno = errno;
        ::unlink(tmp.c_str());
        return fail(std::strerror(rename_errno));
    }
    // Make the rename itself durable.
    const std::string dir = std::filesystem::path(file_name_).parent_path().string();
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    changed_ = false;
    return true;
}

}  // namespace tov::config
