// Client text frames: command recognition, then every value record read from every object of
// the frame. Checks that recognition agrees with a plain reading of the rule, that readers
// fail only by their documented errors, and that whatever a reader accepts is written as JSON
// that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proto/Blob.h"
#include "proto/CommandType.h"
#include "proto/Conference.h"
#include "proto/Group.h"
#include "proto/JsonReader.h"
#include "proto/Member.h"
#include "proto/Message.h"

namespace {

// The recognition rule, written the slow and obvious way.
Proto::CommandType ReferenceCommandType(std::string_view frame) {
    const size_t open = frame.find('"');
    if (open == std::string_view::npos || open + 1 >= frame.size()) return 0;
    const size_t close = frame.find('"', open + 1);
    if (close == std::string_view::npos) return 0;
    std::string token(frame.substr(open + 1, close - open - 1));
    for (char& c : token)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (Proto::CommandType t = 1; t <= Proto::kCommandCount; ++t)
        if (Proto::GetCommandName(t) == token) return t;
    return 0;
}

// Reads our own text back into a default record and writes it again; an error escaping here
// (the reader refusing what the writer wrote) ends the run.
template <typename Record>
std::string Rewrite(const nlohmann::json& value) {
    Record record;
    record.Parse(Proto::ToObject(value));
    return record.Serialize();
}

template <typename Record>
void CheckRecord(const nlohmann::json& value) {
    if (!value.is_object()) return;
    Record record;
    try {
        record.Parse(Proto::ToObject(value));
    } catch (const nlohmann::json::type_error&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    const std::string first = record.Serialize();
    const nlohmann::json firstDoc = nlohmann::json::parse(first, nullptr, false);
    if (!firstDoc.is_object()) std::abort();  // we wrote something that is not a JSON object
    // The first text may differ from the second where "not set" and the default differ (a
    // member's type 0 is left out, and an absent type reads as 1); from then on it is fixed.
    const std::string second = Rewrite<Record>(firstDoc);
    if (Rewrite<Record>(nlohmann::json::parse(second)) != second) std::abort();
}

void CheckAllRecords(const nlohmann::json& value) {
    CheckRecord<Proto::Group>(value);
    CheckRecord<Proto::Member>(value);
    CheckRecord<Proto::Blob>(value);
    CheckRecord<Proto::Conference>(value);
    CheckRecord<Proto::Message>(value);
    if (!value.is_object()) return;
    for (const auto& [key, member] : Proto::ToObject(value)) {
        if (!member.is_string()) continue;  // a message's text may carry a payload
        (void)Proto::IsReactionMessageText(Proto::ToText(member));
        (void)Proto::IsTranscriptMessageText(Proto::ToText(member));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const Proto::CommandType type = Proto::GetCommandType(frame);
    if (type > Proto::kCommandCount || type != ReferenceCommandType(frame)) std::abort();

    (void)Proto::IsReactionMessageText(frame);
    (void)Proto::IsTranscriptMessageText(frame);

    nlohmann::json doc;
    if (!Proto::ParseFrame(type != 0 ? Proto::GetCommandName(type) : "unknown", frame, doc))
        return 0;
    if (!doc.is_object()) return 0;
    CheckAllRecords(doc);
    int budget = 64;  // the records inside a frame: its members and their list elements
    for (const auto& [key, body] : *doc.get_ptr<const Proto::JsonObject*>()) {
        CheckAllRecords(body);
        Proto::ForEachElement(body, [&](const nlohmann::json& e) {
            if (budget-- > 0) CheckAllRecords(e);
        });
        if (budget <= 0) break;
    }
    return 0;
}
