#pragma once

// A started core with three users (Alice 1001, Bob 1002, Carol 1003) in its directory, and
// helpers to log sessions on through the registry and to send batches as a client would.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadMessages.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"

namespace mvtest {

constexpr int64_t kAlice = 1001;
constexpr int64_t kBob = 1002;
constexpr int64_t kCarol = 1003;

class MessagingFixture : public CoreFixture {
protected:
    MessagingFixture() : CoreFixture({.start = true}) {}

    // Everyone is in the base group (1, made with the main database), so that each may see and
    // write to the others: a user with no group at all reaches nobody.
    const std::vector<Proto::Group> kBaseGroup{Proto::Group(1)};

    void SetUp() override {
        CoreFixture::SetUp();
        Processor::ProcessorPeer::Users(*core_).AddUser(kAlice, Proto::MemberType::User, 1, "alice",
                                                        "", "Alice", kBaseGroup, 0, 0);
        Processor::ProcessorPeer::Users(*core_).AddUser(kBob, Proto::MemberType::User, 2, "bob", "",
                                                        "Bob", kBaseGroup, 0, 0);
        Processor::ProcessorPeer::Users(*core_).AddUser(kCarol, Proto::MemberType::User, 3, "carol",
                                                        "", "Carol", kBaseGroup, 0, 0);
    }

    // A command session of the user, registered as a logon leaves it.
    std::shared_ptr<RecordingSession> Online(int64_t id) {
        auto s = std::make_shared<RecordingSession>();
        const std::string login = Processor::ProcessorPeer::Users(*core_).GetClient(id).login;
        Processor::ProcessorPeer::Clients(*core_).AddClient(
            s, Proto::MemberType::User, login, Processor::ProcessorPeer::Users(*core_).GetName(id),
            id, kBaseGroup, 0, 0, 0, "key", "", "");
        return s;
    }

    // A conference with these members, under an id of its own.
    void Conference(const std::string& tag, const std::vector<int64_t>& members,
                    int64_t founder = kAlice) {
        Processor::ProcessorPeer::Conferences(*core_).AddConference(
            tag, nextConferenceId_++, "Room " + tag, "", Proto::ConferenceType{}, founder, 0,
            false);
        for (int64_t m : members)
            Processor::ProcessorPeer::Conferences(*core_).AddMember(
                Processor::ConferenceKey::Tag(tag), m, 0, 0, false);
    }

    static Proto::Message Text(const std::string& guid, int64_t to, const std::string& text,
                               Proto::MessageStatus status = Proto::MessageStatus::New) {
        Proto::Message m;
        m.guid = guid;
        m.type = static_cast<Proto::MessageType>(1);
        m.subscriber_id = to;
        m.status = status;
        m.text = text;
        return m;
    }
    static Proto::Message InConference(const std::string& guid, const std::string& tag,
                                       const std::string& text) {
        Proto::Message m = Text(guid, 0, text);
        m.conference_tag = tag;
        return m;
    }

    void Send(const std::shared_ptr<RecordingSession>& from, std::vector<Proto::Message> batch) {
        core_->DeliveryMessages(from, Proto::DELIVERY_MESSAGES::Command(batch));
    }

    // The messages of every "delivery_messages" frame written to the session since the last
    // Take (frames of other names are dropped).
    static std::vector<nlohmann::json> Delivered(RecordingSession& s) {
        std::vector<nlohmann::json> out;
        for (const std::string& frame : s.Take()) {
            const auto doc = nlohmann::json::parse(frame);
            if (!doc.contains("delivery_messages")) continue;
            for (const auto& m : doc["delivery_messages"]) out.push_back(m);
        }
        return out;
    }

    std::string History() const { return Processor::ProcessorPeer::HistoryDbPath(*core_); }

    int64_t nextConferenceId_ = 77;
};

}  // namespace mvtest
