/*
 * Converts a contact list and its display settings to and from a JSON frame, reading the settings
 * first and then adding the members one by one.
 */
#include "proto/CmdContactList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONTACT_LIST {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.OptNumber(SORT_TYPE, sort_type)
            .OptFlag(SHOW_NUMBERS, show_numbers)
            .Records(MEMBERS, members);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    if (const JsonObject* o = AsObject(body)) {
        Read<uint32_t>(*o, SORT_TYPE, sort_type);
        Read<uint32_t>(*o, SHOW_NUMBERS, show_numbers);
    }
    // "members" is required; when it is missing this throws, with the settings above already read.
    const nlohmann::json& list = AtMember(body, MEMBERS);
    // Counts the members already held, as new ones are appended: 2 held and 3 listed reserve 5.
    if (list.is_array()) members.reserve(members.size() + list.size());
    ForEachElement(list, [this](const nlohmann::json& e) {
        Member member;
        // An element whose Parse returns false is left out and the rest are still read.
        if (member.Parse(ToObject(e))) members.push_back(std::move(member));
    });
    return true;
}

}  // namespace Proto::CONTACT_LIST
