#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace spdlog {
class logger;
}
namespace db {
class query;
}
namespace Proto {
struct Conference;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;

// The stored conference's own fields as every conference list shows them (not its schedule or
// members): `kConferenceRecords` selects them for every live conference, and a condition
// appended with "and" narrows it; `ReadConferenceRecord` takes them from the current row.
extern const std::string_view kConferenceRecords;
Proto::Conference ReadConferenceRecord(db::query& q);

// The stored live conferences as every user's "conferences_list" shows them at one instant,
// read with three queries on one connection, whatever the number of conferences. Each
// conference is written once in each of the three forms a user can see it in (as its founder,
// as a stored member, as an outsider), so a list is a concatenation and a refresh for every
// session costs the reads once plus one concatenation per session.
//
// An outsider (neither founder nor stored member) gets the conference marked deleted, without
// its members, and with its tag only when the conference is open (no stored member), so that
// only someone who may join learns where to.
//
// Built on any thread; the registries are read through their own locks. A read that fails is
// logged on `error` and leaves out what it could not read.
class ConferenceListSnapshot {
public:
    static ConferenceListSnapshot Load(const std::string& mainDbPath,
                                       const ConferenceContainer& conferences,
                                       const ClientContainer& clients, int64_t now,
                                       spdlog::logger& error);

    // The whole frame {"conferences_list":[...]} for the user.
    std::string Render(int64_t userId) const;
    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        int64_t founderId = 0;
        std::unordered_set<int64_t> members;
        std::string asFounder;
        std::string asMember;
        std::string asOutsider;
    };
    std::vector<Entry> entries_;
    size_t longest_ = 0;  // the longest rendering of each entry, summed: a list's size bound
};

}  // namespace Processor
