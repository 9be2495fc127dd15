// Stored content: the claims that messages being stored hold on the objects they link, against
// the removal of an object with the last message that linked it.
#include "processor/content/ContentService.h"

#include <set>

#include "processor/content/ContentCommon.h"
#include "proto/Message.h"

namespace Processor {

// The source gives up its service and ids, so the counts are released by one destructor only.
ContentService::LinkClaim::LinkClaim(LinkClaim&& other) noexcept
    : service_(other.service_), ids_(std::move(other.ids_)), held_(other.held_) {
    other.service_ = nullptr;
    other.ids_.clear();
}

ContentService::LinkClaim::~LinkClaim() {
    if (service_ && !ids_.empty()) service_->ReleaseLinks(ids_);
}

ContentService::LinkClaim ContentService::ClaimLinks(const std::vector<Proto::Message>& messages) {
    std::set<std::string> ids;
    for (const Proto::Message& m : messages) {
        if (m.type == Proto::MessageType::Typing || m.status == Proto::MessageStatus::Deleted) {
            continue;
        }
        for (const std::string* text : {&m.text, &m.preview, &m.url}) {
            for (const std::string& id : ExtractBlobIds(*text)) {
                // Lower case here and in BeginUnlink makes both sides meet on one key; the set
                // counts an object once per claim, however many messages link it.
                ids.insert(ContentCommon::Lower(id));
            }
        }
    }
    LinkClaim claim;
    if (ids.empty()) return claim;
    {
        // The ids are all checked before one is counted, under a single lock: a refusal has
        // nothing to undo, and BeginUnlink cannot mark an object in between.
        const std::lock_guard lock(linksMutex_);
        for (const std::string& id : ids) {
            if (unlinking_.contains(id)) {
                claim.held_ = false;
                return claim;
            }
        }
        for (const std::string& id : ids) ++linking_[id];
    }
    claim.service_ = this;
    claim.ids_.assign(ids.begin(), ids.end());
    return claim;
}

void ContentService::ReleaseLinks(const std::vector<std::string>& ids) {
    const std::lock_guard lock(linksMutex_);
    for (const std::string& id : ids) {
        const auto it = linking_.find(id);
        // With two claims on an object the first release leaves 1 and it stays claimed; at 0 the
        // entry must go, as BeginUnlink looks only for its presence.
        if (it != linking_.end() && --it->second == 0) linking_.erase(it);
    }
}

bool ContentService::BeginUnlink(std::string_view blobId) {
    std::string id = ContentCommon::Lower(std::string(blobId));
    const std::lock_guard lock(linksMutex_);
    // An object another deletion is removing already is that one's.
    if (linking_.contains(id) || unlinking_.contains(id)) return false;
    unlinking_.insert(std::move(id));
    return true;
}

// For callers whose BeginUnlink returned true: the mark names no holder, so a stray call would
// lift another deletion's.
void ContentService::EndUnlink(std::string_view blobId) {
    const std::string id = ContentCommon::Lower(std::string(blobId));
    const std::lock_guard lock(linksMutex_);
    unlinking_.erase(id);
}

}  // namespace Processor
