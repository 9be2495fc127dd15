// Client text frames through every record of the logon, directory and messaging commands,
// and through the payload redaction of log previews. Checks that readers fail only by their
// documented errors, that whatever a reader accepts is written as valid JSON that reads back
// to the same record, and that a redacted valid frame stays valid JSON with every credential
// value masked.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/JsonParse.h"
#include "proto/CmdChangeContactState.h"
#include "proto/CmdChangeServer.h"
#include "proto/CmdConnectRequest.h"
#include "proto/CmdConnectResponse.h"
#include "proto/CmdContactList.h"
#include "proto/CmdContactsUpdate.h"
#include "proto/CmdDeliveryBlobs.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdGroupList.h"
#include "proto/CmdGroupUpdateRequest.h"
#include "proto/CmdGroupUpdateResponse.h"
#include "proto/CmdLoadBlobs.h"
#include "proto/CmdLoadMessages.h"
#include "proto/CmdPushSubscriptionUpdate.h"
#include "proto/CmdSearchContact.h"
#include "proto/CmdSsoNegotiate.h"
#include "proto/CmdUpdateGrants.h"
#include "proto/CmdUserUpdateRequest.h"
#include "proto/CmdUserUpdateResponse.h"
#include "proto/Redact.h"

namespace {

// Reads the frame; on success writes, reads the text back and writes again: the second and
// third records must be equal (the first may differ where "not set" and a default differ).
template <typename Cmd>
void Check(std::string_view frame) {
    Cmd first;
    try {
        if (!first.Parse(frame)) return;
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    const std::string text = first.Serialize();
    if (!nlohmann::json::accept(text)) std::abort();  // we wrote something that is not JSON
    Cmd second;
    if (!second.Parse(text)) std::abort();  // an error escaping here ends the run too
    Cmd third;
    if (!third.Parse(second.Serialize())) std::abort();
    if (!(second == third)) std::abort();
}

void CheckMasked(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (Proto::IsCredentialKey(key) && member != "***") std::abort();
            CheckMasked(member);
        }
    } else if (value.is_array()) {
        for (const auto& e : value) CheckMasked(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);

    const std::string redacted = Proto::RedactForLog(frame);
    nlohmann::json original;
    if (Common::ParseJson(frame, original)) {
        // Names with escapes are matched after decoding by both sides; only plain JSON here.
        // Redaction changes no nesting, so the depth limit that took the frame takes this.
        nlohmann::json doc;
        if (!Common::ParseJson(redacted, doc)) std::abort();
        CheckMasked(doc);
    }
    if (Proto::RedactForLog(frame, 16).size() > 19) std::abort();

    Check<Proto::CONNECT_REQUEST::Command>(frame);
    Check<Proto::CONNECT_RESPONSE::Command>(frame);
    Check<Proto::CHANGE_SERVER::Command>(frame);
    Check<Proto::SSO_NEGOTIATE_REQUEST::Command>(frame);
    Check<Proto::SSO_NEGOTIATE_RESPONSE::Command>(frame);
    Check<Proto::USER_UPDATE_REQUEST::Command>(frame);
    Check<Proto::USER_UPDATE_RESPONSE::Command>(frame);
    Check<Proto::UPDATE_GRANTS::Command>(frame);
    Check<Proto::CONTACT_LIST::Command>(frame);
    Check<Proto::CONTACTS_UPDATE::Command>(frame);
    Check<Proto::CHANGE_CONTACT_STATE::Command>(frame);
    Check<Proto::SEARCH_CONTACT::Command>(frame);
    Check<Proto::GROUP_LIST::Command>(frame);
    Check<Proto::GROUP_UPDATE_REQUEST::Command>(frame);
    Check<Proto::GROUP_UPDATE_RESPONSE::Command>(frame);
    Check<Proto::PUSH_SUBSCRIPTION_UPDATE::Command>(frame);
    Check<Proto::DELIVERY_MESSAGES::Command>(frame);
    Check<Proto::LOAD_MESSAGES::Command>(frame);
    Check<Proto::DELIVERY_BLOBS::Command>(frame);
    Check<Proto::LOAD_BLOBS::Command>(frame);
    return 0;
}
