#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Processor {

// Which conference a call on the conference registry means, said at the call: by id
// (ConferenceKey::Id), the conference itself under whatever tag it holds then; or by tag
// (ConferenceKey::Tag), whatever conference holds the tag at the moment of the call. A step
// that goes on with a conference it has found (a join once the seat is taken, a leave, a
// shutdown) names it by id: a rename under it changes its tag, and a tag read before may name
// nothing, or another conference, by then. A tag finds only the live conference.
//
// A tag key refers to the caller's text: it lives for the call it is made for. So a key is
// never made from a temporary string, which would be gone before the call.
class ConferenceKey {
public:
    static ConferenceKey Id(int64_t id) {
        ConferenceKey key;
        key.id_ = id;
        key.byId_ = true;
        return key;
    }
    static ConferenceKey Tag(std::string_view tag) {
        ConferenceKey key;
        key.tag_ = tag;
        return key;
    }
    static ConferenceKey Tag(const char* tag) { return Tag(std::string_view(tag)); }
    static ConferenceKey Tag(std::string&& tag) = delete;

    bool ById() const { return byId_; }
    int64_t id() const { return id_; }
    std::string_view tag() const { return tag_; }

private:
    ConferenceKey() = default;

    std::string_view tag_;
    int64_t id_ = 0;
    bool byId_ = false;
};

}  // namespace Processor
