/*
 * Keeps user records in a map by id, with a second index from login to ids. Writers change both
 * under one exclusive lock, so an indexed id always has its record and readers under the shared
 * lock never see the two disagree. Lookups copy what they return before the lock goes.
 */
#include "processor/registry/UserList.h"

#include <algorithm>
#include <mutex>

namespace Processor {

// Ids stand in the order they were added, which makes the front one the earliest. The caller holds
// the exclusive lock, as it does for UnindexLogin.
void UserList::IndexLogin(int64_t id, const std::string& login) { byLogin_[login].push_back(id); }

void UserList::UnindexLogin(int64_t id, const std::string& login) {
    const auto it = byLogin_.find(login);
    if (it == byLogin_.end()) return;
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    // An empty list must not stay: GetClient takes front() without a test, and IsLoginExists
    // counts the key alone.
    if (ids.empty()) byLogin_.erase(it);
}

void UserList::AddUser(int64_t id, Proto::MemberType type, int32_t number, std::string_view login,
                       std::string_view password, std::string_view name,
                       const std::vector<Proto::Group>& groups, uint32_t grants,
                       uint64_t time_limit) {
    std::unique_lock lock(mutex_);
    if (users_.count(id) != 0) return;
    if (id == -1) {
        // Ids 5 and 1200 give 2200. The search walks every user under the exclusive lock.
        int64_t largest = 0;
        for (const auto& [key, user] : users_) largest = std::max(largest, key);
        id = largest + 1000;
    }
    auto user = std::make_shared<Client>();
    user->id = id;
    user->type = type;
    user->number = number;
    user->login = login;
    user->password = password;
    user->name = name;
    user->groups = groups;
    user->grants = grants;
    user->time_limit = time_limit;
    // Must come before the emplace, which moves the pointer away.
    IndexLogin(id, user->login);
    users_.emplace(id, std::move(user));
}

void UserList::UpdateUser(int64_t id, Proto::MemberType type, int32_t number,
                          std::string_view login, std::string_view password, std::string_view name,
                          const std::vector<Proto::Group>& groups, uint32_t grants,
                          uint64_t time_limit) {
    {
        // Every logon writes its user back, nearly always unchanged: that is found under the
        // shared lock, so that logons do not queue for the exclusive one.
        std::shared_lock lock(mutex_);
        const auto it = users_.find(id);
        if (it == users_.end()) return;
        const Client& user = *it->second;
        if (user.login == login && user.type == type && user.number == number &&
            user.password == password && user.name == name && user.groups == groups &&
            user.grants == grants && user.time_limit == time_limit) {
            return;
        }
    }
    // The shared lock cannot be upgraded, so it was released above; the user may have been deleted
    // or changed meanwhile and is looked up anew.
    std::unique_lock lock(mutex_);
    const auto it = users_.find(id);
    if (it == users_.end()) return;
    Client& user = *it->second;
    if (user.login != login) {
        // The old login is needed to find the index entry, so it goes before the overwrite. A
        // renamed user joins the end of the new login's list, behind those already sharing it.
        UnindexLogin(id, user.login);
        user.login = login;
        IndexLogin(id, user.login);
    }
    user.type = type;
    user.number = number;
    user.password = password;
    user.name = name;
    user.groups = groups;
    user.grants = grants;
    user.time_limit = time_limit;
}

void UserList::DeleteUser(int64_t id) {
    std::unique_lock lock(mutex_);
    const auto it = users_.find(id);
    if (it == users_.end()) return;
    // Done while the record still exists, since the login is read from it.
    UnindexLogin(id, it->second->login);
    users_.erase(it);
}

void UserList::AddToGroup(int64_t id, const Proto::Group& group) {
    std::unique_lock lock(mutex_);
    if (const auto it = users_.find(id); it != users_.end()) it->second->groups.push_back(group);
}

Client UserList::GetClient(int64_t id) const {
    std::shared_lock lock(mutex_);
    const auto it = users_.find(id);
    return it == users_.end() ? Client() : *it->second;
}

Client UserList::GetClient(std::string_view login) const {
    std::shared_lock lock(mutex_);
    const auto it = byLogin_.find(login);
    if (it == byLogin_.end()) return Client();
    return *users_.at(it->second.front());
}

std::string UserList::GetName(int64_t id) const {
    std::shared_lock lock(mutex_);
    const auto it = users_.find(id);
    return it == users_.end() ? std::string() : it->second->name;
}

bool UserList::IsLoginExists(std::string_view login) const {
    std::shared_lock lock(mutex_);
    return byLogin_.count(login) != 0;
}

// Numbers have no index, so this scans the users until one matches.
bool UserList::IsNumberExists(int32_t number) const {
    std::shared_lock lock(mutex_);
    return std::any_of(users_.begin(), users_.end(),
                       [&](const auto& entry) { return entry.second->number == number; });
}

}  // namespace Processor
