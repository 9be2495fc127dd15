#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processor/registry/Client.h"

namespace Processor {

// Every registered user, online or not, by user id: identity, kind, number, login, stored
// password, name, groups, grants and time limit. Records carry no session and connection_id -1.
//
// Thread-safe: one reader/writer lock held for each whole operation; results are copies and
// absence gives the empty record (id -1), an empty text or false. Logs nothing.
class UserList {
public:
    UserList() = default;
    UserList(const UserList&) = delete;
    UserList& operator=(const UserList&) = delete;

    // Does nothing when the id is present (UpdateUser changes records). Id -1 takes the
    // largest id held plus 1000 (1000 in an empty directory).
    void AddUser(int64_t id, Proto::MemberType type, int32_t number, std::string_view login,
                 std::string_view password, std::string_view name,
                 const std::vector<Proto::Group>& groups, uint32_t grants, uint64_t time_limit);
    // Overwrites the fields of a present user; never inserts.
    void UpdateUser(int64_t id, Proto::MemberType type, int32_t number, std::string_view login,
                    std::string_view password, std::string_view name,
                    const std::vector<Proto::Group>& groups, uint32_t grants, uint64_t time_limit);
    void DeleteUser(int64_t id);
    void AddToGroup(int64_t id, const Proto::Group& group);  // appended, no duplicate test

    Client GetClient(int64_t id) const;
    // Exact, case-sensitive login; the earliest added of several users sharing a login.
    Client GetClient(std::string_view login) const;
    std::string GetName(int64_t id) const;
    bool IsLoginExists(std::string_view login) const;
    bool IsNumberExists(int32_t number) const;

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };

    void IndexLogin(int64_t id, const std::string& login);
    void UnindexLogin(int64_t id, const std::string& login);

    mutable std::shared_mutex mutex_;
    std::unordered_map<int64_t, std::shared_ptr<Client>> users_;  // guarded by mutex_
    std::unordered_map<std::string, std::vector<int64_t>, TextHash, TextEqual>
        byLogin_;  // guarded by mutex_
};

}  // namespace Processor
