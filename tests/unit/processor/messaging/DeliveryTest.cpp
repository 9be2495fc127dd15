/*
 * Sends batches of messages through a running core and checks both ends: the rows the history
 * database holds afterwards and the frames that recording sessions received. Private messages,
 * conference messages, typing events, receipts, edits and deletions each follow their own rules
 * for storing and relaying. Status numbers in the checks rise with a message's life: 2 stored for
 * an absent recipient, 3 delivered, 4 read, 5 edited, 6 deleted. Sessions must be opened before a
 * send to receive it live, and Take clears what a session has recorded so far.
 */
#include "processor/messaging/IMManager.h"

#include <gtest/gtest.h>

#include "MessagingFixture.h"

namespace {

using mvtest::kAlice;
using mvtest::kBob;
using mvtest::kCarol;
using mvtest::One;
using mvtest::Rows;
using Proto::MessageStatus;
using nlohmann::json;

class DeliveryTest : public mvtest::MessagingFixture {};

TEST_F(DeliveryTest, PrivateMessageIsStoredByTheRecipientsPresenceAndNoticedToTheSender) {
    struct Case {
        const char* name;
        bool recipientOnline;
        int stored;
    };
    // Without a session for Bob the row stays at 2; with one it is stored as 3 straight away, and
    // Alice's notice carries the same number.
    const Case kCases[] = {{"offline recipient", false, 2}, {"online recipient", true, 3}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto alice = Online(kAlice);
        std::shared_ptr<mvtest::RecordingSession> bob;
        if (c.recipientOnline) bob = Online(kBob);
        // Both cases write to the same history, so each needs a guid of its own.
        const std::string guid = "g-" + std::to_string(++n);
        Send(alice, {Text(guid, kBob, "hello")});

        EXPECT_EQ(One(History(), "select status || '|' || sender_id || '|' || subscriber_id from "
                                 "messages where guid = '" + guid + "'"),
                  std::to_string(c.stored) + "|1001|1002");
        const auto notices = Delivered(*alice);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["status"], c.stored);
        // Each side sees the other as subscriber_id: Alice's notice names Bob, while Bob's copy
        // below names Alice, although the stored row keeps Bob as the subscriber.
        EXPECT_EQ(notices[0]["subscriber_id"], kBob);
        if (bob) {
            const auto got = Delivered(*bob);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]["subscriber_id"], kAlice);  // the chat partner
            EXPECT_EQ(got[0]["author_name"], "Alice");
            EXPECT_EQ(got[0]["text"], "hello");
            Processor::ProcessorPeer::Clients(*core_).DeleteClient(bob);
        }
        // Both sessions are taken off the client list by hand, so that the next case starts with
        // neither user registered.
        Processor::ProcessorPeer::Clients(*core_).DeleteClient(alice);
    }
}

TEST_F(DeliveryTest, AnyFailedCheckDropsTheWholeBatch) {
    Conference("room", {kAlice, kBob});
    struct Case {
        const char* name;
        Proto::Message bad;
        Processor::DeliveryResult result;  // on the sender's behalf
    };
    using R = Processor::DeliveryResult;
    auto spoofAuthor = Text("s1", kBob, "x");
    spoofAuthor.author_id = kCarol;
    auto spoofSender = Text("s2", kBob, "x");
    spoofSender.sender_id = kBob;
    // A typing event that is otherwise in order; its status alone makes it refusable.
    auto typing = Text("s3", kBob, "");
    typing.type = Proto::MessageType::Typing;
    typing.status = MessageStatus::Delivered;
    auto stranger = InConference("s4", "other-room", "x");
    auto transcript = InConference("s5", "room", R"({"type":"transcript","conference_session_id":9})");
    auto deleteOthers = Text("stored-by-bob", kAlice, "", MessageStatus::Deleted);
    auto deleteMissing = Text("never-stored", kBob, "", MessageStatus::Deleted);
    // 1,048,566 bytes of text plus 11 of preview make 1,048,577, against a limit of 1,048,576.
    // Neither field exceeds the limit alone, so the case shows that they are added up.
    auto oversized = Text("s6", kBob, std::string(1024 * 1024 - 10, 'x'));
    oversized.preview = std::string(11, 'p');  // the texts together one byte over the limit
    const Case kCases[] = {
        {"author is another user", spoofAuthor, R::ForeignSender},
        {"sender is another user", spoofSender, R::ForeignSender},
        {"typing event not new", typing, R::Refused},
        {"conference of which the sender is no member", stranger, R::Refused},
        {"transcript without the conference's running session", transcript, R::Refused},
        {"deleting another user's message", deleteOthers, R::Refused},
        {"deleting a message that is not stored", deleteMissing, R::Refused},
        {"texts over the size limit", oversized, R::TooLarge}};
    auto bob = Online(kBob);
    // The message has to exist before the loop, so that Alice's deletion is refused for its
    // ownership and not because nothing is stored under that guid.
    Send(bob, {Text("stored-by-bob", kAlice, "bob's words")});
    bob->Take();
    auto alice = Online(kAlice);
    // From her session, and posted on her behalf without one (the administration API's way).
    for (const bool onBehalf : {false, true}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (onBehalf ? ", on her behalf" : ""));
            // The guid differs between the two passes and between cases, so a count of 0 below
            // always speaks of the batch just sent.
            const std::string valid = (onBehalf ? "behalf-" : "valid-before-") + c.bad.guid;
            // The valid message stands first. If messages were checked and stored one by one, it
            // would already be in the history when the bad one is met.
            const Proto::DELIVERY_MESSAGES::Command batch(
                std::vector<Proto::Message>{Text(valid, kBob, "fine"), c.bad});
            if (onBehalf) {
                // The result code is visible on this path; from a session the refusal shows as
                // silence and an unchanged history.
                EXPECT_EQ(core_->DeliverMessagesAs(kAlice, batch).result, c.result);
            } else {
                core_->DeliveryMessages(alice, batch);
            }
            EXPECT_EQ(One(History(), "select count(*) from messages where guid = '" + valid + "'"),
                      "0");
            EXPECT_TRUE(Delivered(*alice).empty());
            EXPECT_TRUE(Delivered(*bob).empty());
        }
    }
    const Proto::DELIVERY_MESSAGES::Command fine(
        std::vector<Proto::Message>{Text("behalf-fine", kBob, "fine")});
    EXPECT_EQ(core_->DeliverMessagesAs(kAlice, fine).result, R::Delivered);
    EXPECT_EQ(core_->DeliverMessagesAs(4040, fine).result, R::Refused) << "no such user";
    // The row names the user given to DeliverMessagesAs as both author and sender.
    EXPECT_EQ(One(History(), "select author_id || '|' || sender_id from messages where guid = "
                             "'behalf-fine'"),
              "1001|1001");
    // One frame for two calls: the batch posted for the unknown user reached nobody.
    EXPECT_EQ(Delivered(*bob).size(), 1u);
    EXPECT_EQ(One(History(), "select text_value from messages where guid = 'stored-by-bob'"),
              "bob's words");
}

TEST_F(DeliveryTest, ConferenceMessageReachesEveryMemberWithoutNotice) {
    Conference("room", {kAlice, kBob, kCarol});
    auto alice = Online(kAlice);
    auto bob = Online(kBob);
    auto carolA = Online(kCarol);
    auto carolB = Online(kCarol);
    Send(alice, {InConference("c1", "room", "hi all")});
    // A conference message is stored as delivered at once, whoever is online.
    EXPECT_EQ(One(History(), "select status from messages where guid = 'c1'"), "3");
    // Carol's two sessions get one copy each, and the sender's own copy takes the place of the
    // notice a private message would bring.
    for (auto* s : {alice.get(), bob.get(), carolA.get(), carolB.get()}) {
        const auto got = Delivered(*s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["status"], 3);
        EXPECT_FALSE(got[0].contains("subscriber_id"));  // 0 is left out
        EXPECT_EQ(got[0]["conference_tag"], "room");
    }
}

TEST_F(DeliveryTest, TypingEventsAreRelayedAndNeverStored) {
    Conference("room", {kAlice, kBob});
    auto alice = Online(kAlice);
    auto bob = Online(kBob);
    auto toBob = Text("t1", kBob, "");
    toBob.type = Proto::MessageType::Typing;
    auto toSelf = Text("t2", kAlice, "");
    toSelf.type = Proto::MessageType::Typing;
    auto inRoom = InConference("t3", "room", "");
    inRoom.type = Proto::MessageType::Typing;
    Send(alice, {toBob, toSelf, inRoom});
    EXPECT_EQ(One(History(), "select count(*) from messages"), "0");
    EXPECT_TRUE(Delivered(*alice).empty());  // neither the self-addressed nor the room's echo
    const auto got = Delivered(*bob);
    // The two events keep their order from the batch, and the one Alice addressed to herself is
    // missing between them.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["guid"], "t1");
    EXPECT_EQ(got[1]["guid"], "t3");
}

TEST_F(DeliveryTest, StoredMessagesChangeOnlyByTheirAuthorOrRecipient) {
    auto alice = Online(kAlice);
    auto bob = Online(kBob);
    auto carol = Online(kCarol);
    Send(alice, {Text("m", kBob, "original")});
    // The columns that say whose message it is and where it belongs. In SQL, joining a null makes
    // the whole string null, hence the coalesce for a private message's tag.
    const std::string identity =
        "select author_id || '|' || sender_id || '|' || subscriber_id || '|' || "
        "coalesce(conference_tag, '') from messages where guid = 'm'";
    const std::string before = One(History(), identity);
    struct Case {
        const char* name;
        std::shared_ptr<mvtest::RecordingSession> from;
        Proto::Message m;
        std::string text;  // stored afterwards
        int status;
    };
    // The cases build on one another and must keep their order: the status goes from 3 to 4, 5,
    // stays at 5, and ends at 6. Carol addresses her attempts to herself, so an accepted one would
    // also show in the identity columns. A receipt carries an empty text, which must not overwrite
    // the stored one.
    const Case kCases[] = {
        {"an edit by another user is refused", carol, Text("m", kCarol, "carol's", MessageStatus::Edited), "original", 3},
        {"a re-send by another user is refused", carol, Text("m", kCarol, "resent"), "original", 3},
        {"a receipt by the sender is refused", alice, Text("m", kBob, "", MessageStatus::Read), "original", 3},
        {"a receipt by a stranger is refused", carol, Text("m", kAlice, "", MessageStatus::Read), "original", 3},
        {"the recipient's receipt is taken", bob, Text("m", kAlice, "", MessageStatus::Read), "original", 4},
        {"the author's edit is taken", alice, Text("m", kBob, "edited", MessageStatus::Edited), "edited", 5},
        {"a later receipt does not lower an edit", bob, Text("m", kAlice, "", MessageStatus::Read), "edited", 5},
        {"the author's deletion empties the body", alice, Text("m", kBob, "", MessageStatus::Deleted), "", 6},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Send(c.from, {c.m});
        EXPECT_EQ(One(History(), "select text_value || '|' || status from messages where guid = 'm'"),
                  c.text + "|" + std::to_string(c.status));
        EXPECT_EQ(One(History(), identity), before);
    }
}

TEST_F(DeliveryTest, ReadReceiptReachesTheSenderWithoutASender) {
    auto alice = Online(kAlice);
    auto bob = Online(kBob);
    Send(alice, {Text("r", kBob, "read me")});
    // Drops the frames of the send itself, so the count below covers the receipt alone.
    alice->Take();
    bob->Take();
    Send(bob, {Text("r", kAlice, "", MessageStatus::Read)});
    const auto got = Delivered(*alice);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["guid"], "r");
    EXPECT_FALSE(got[0].contains("sender_id"));
    EXPECT_TRUE(Delivered(*bob).empty());
}

TEST_F(DeliveryTest, NewMessageWithoutTargetTypeOrSenderIsNotStored) {
    auto alice = Online(kAlice);
    // Subscriber 0 and no conference tag: the message has nowhere to go.
    auto noTarget = Text("n1", 0, "x");
    auto noType = Text("n2", kBob, "x");
    noType.type = Proto::MessageType::Undefined;
    Send(alice, {noTarget, noType});
    // A receipt names a stored message: under a guid the history does not hold, it is no new
    // message.
    Send(alice, {Text("n3", kBob, "x", MessageStatus::Read)});
    EXPECT_EQ(One(History(), "select count(*) from messages"), "0");
    EXPECT_TRUE(Delivered(*alice).empty());  // never reported as sent
}

}  // namespace
