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
#include "tests/fuzz/RecordRoundTrip.h"

namespace {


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

    fuzz::CheckRoundTrip<Proto::CONNECT_REQUEST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::CONNECT_RESPONSE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::CHANGE_SERVER::Command>(frame);
    fuzz::CheckRoundTrip<Proto::SSO_NEGOTIATE_REQUEST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::SSO_NEGOTIATE_RESPONSE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::USER_UPDATE_REQUEST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::USER_UPDATE_RESPONSE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::UPDATE_GRANTS::Command>(frame);
    fuzz::CheckRoundTrip<Proto::CONTACT_LIST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::CONTACTS_UPDATE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::CHANGE_CONTACT_STATE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::SEARCH_CONTACT::Command>(frame);
    fuzz::CheckRoundTrip<Proto::GROUP_LIST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::GROUP_UPDATE_REQUEST::Command>(frame);
    fuzz::CheckRoundTrip<Proto::GROUP_UPDATE_RESPONSE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::PUSH_SUBSCRIPTION_UPDATE::Command>(frame);
    fuzz::CheckRoundTrip<Proto::DELIVERY_MESSAGES::Command>(frame);
    fuzz::CheckRoundTrip<Proto::LOAD_MESSAGES::Command>(frame);
    fuzz::CheckRoundTrip<Proto::DELIVERY_BLOBS::Command>(frame);
    fuzz::CheckRoundTrip<Proto::LOAD_BLOBS::Command>(frame);
    return 0;
}
