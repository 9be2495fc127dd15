/*
 * Converts an invitation or its refusal between record and JSON frame, the two differing on the
 * wire by the decline flag.
 */
#include "proto/CmdScheduleConnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::SCHEDULE_CONNECT {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Text(TAG, tag);
        w.Text(NAME_, name);
        w.Number(TIME_LIMIT, time_limit);
        if (decline) w.Bool(DECLINE, true);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, TAG, tag);
        Read(body, NAME_, name);
        Read(body, TIME_LIMIT, time_limit);
        // A missing member leaves the flag as it was, while an explicit false clears it.
        if (const nlohmann::json* v = Find(body, DECLINE)) decline = ToBool(*v);
    });
}

}  // namespace Proto::SCHEDULE_CONNECT
