#include "api/ResultRecords.h"

#include "api/BodyReader.h"
#include "proto/JsonWriter.h"

namespace API::RESULT {

std::string Command::Serialize() const {
    std::string out;
    Proto::JsonWriter w(out);
    w.BeginObject().OptNumber(CODE, code).OptText(MESSAGE, message);
    // The extra members follow as one raw piece, with a comma when something stands before.
    if (!extra.empty()) {
        if (out.size() > 1) out.push_back(',');
        out.append(extra);
    }
    w.EndObject();
    return out;
}

bool Command::Parse(std::string_view body) {
    return ParseObjectBody("result", body, [this](const Proto::JsonObject& o) {
        Proto::Read(o, CODE, code);
        Proto::Read(o, MESSAGE, message);
    });
}

}  // namespace API::RESULT
