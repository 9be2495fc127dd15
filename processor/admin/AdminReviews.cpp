// A participant's rating of a conference session, open to every signed-in user.
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/ApiHelpers.h"
#include "proto/JsonReader.h"

namespace Processor {
namespace {

// Both text limits count bytes, so a comment in Cyrillic may have about 1000 letters.
constexpr size_t kMaxTagBytes = 256;
constexpr size_t kMaxCommentBytes = 2000;
constexpr int kMinRating = 1;
constexpr int kMaxRating = 5;

using AdminHelpers::Reply;

}  // namespace

// The reviewer is the user the token names; the body has no say in it.
std::string API::SubmitConferenceReview(std::string_view token, std::string_view body,
                                        int* status) {
    long userId = -1;
    unsigned int grants = 0;
    if (!processor_.GetAccessTokenIdentity(token, userId, grants, "api") || userId <= 0)
        return Reply(status, 401, "Unauthorized");
    nlohmann::json doc;
    const Proto::JsonObject* o = Common::ParseJson(body, doc) ? Proto::AsObject(doc) : nullptr;
    if (o == nullptr) return Reply(status, 400, "Invalid JSON");
    std::string tag, comment;
    // Lies below kMinRating, so a body without a rating is refused rather than stored as a score.
    int32_t rating = 0;
    Proto::Read(*o, "conference_tag", tag);
    Proto::Read(*o, "rating", rating);
    Proto::Read(*o, "comment", comment);
    if (tag.empty() || tag.size() > kMaxTagBytes || rating < kMinRating || rating > kMaxRating ||
        comment.size() > kMaxCommentBytes)
        return Reply(status, 400, "Invalid review");
    std::string error;
    // The core explains a refusal by text alone. The 404 depends on an exact match with that text,
    // so rewording it in the core would turn the answer into a 400.
    if (!processor_.SubmitConferenceReview(userId, tag, rating, comment, error)) {
        return Reply(status, error == "Conference session not found" ? 404 : 400,
                     error.empty() ? "Invalid review" : error);
    }
    return Reply(status, 200, "Review saved");
}

}  // namespace Processor
