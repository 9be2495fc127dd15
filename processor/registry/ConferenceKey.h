#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Processor {

// Which conference a call on the conference registry means: by tag, whatever conference holds
// the tag at the moment of the call; or by id (ConferenceKey::Id), the conference itself under
// whatever tag it holds then. A step that goes on with a conference it has found (a join once
// the seat is taken, a leave, a shutdown) names it by id: a rename re-keys the registry under
// it, and a tag read before may name nothing, or another conference, by then.
//
// A tag key refers to the caller's text: it lives for the call it is made for.
class ConferenceKey {
public:
    ConferenceKey(std::string_view tag) : tag_(tag) {}    // NOLINT: a tag is a key
    ConferenceKey(const std::string& tag) : tag_(tag) {}  // NOLINT
    ConferenceKey(const char* tag) : tag_(tag) {}         // NOLINT
    static ConferenceKey Id(int64_t id) {
        ConferenceKey key{std::string_view()};
        key.id_ = id;
        key.byId_ = true;
        return key;
    }

    bool ById() const { return byId_; }
    int64_t id() const { return id_; }
    std::string_view tag() const { return tag_; }

private:
    std::string_view tag_;
    int64_t id_ = 0;
    bool byId_ = false;
};

}  // namespace Processor
