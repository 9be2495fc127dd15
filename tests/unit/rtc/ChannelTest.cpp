// A media track seen only as a channel: what code holding an rtc::Channel can do with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/Channel.h"
#include "rtc/Track.h"

namespace {

// Stands for the peer connection under a track: keeps every packet the track hands it.
struct RecordingTransport : rtc::impl::TrackTransport {
    // The packet is stored before the answer is given, so a refused packet is counted in sent as
    // well.
    bool sendMedia(const rtc::message_ptr& m) override {
        sent.push_back(*m);
        return accept;
    }
    std::vector<rtc::binary> sent;
    bool accept = true;
};

// Builds a 40-byte packet with an RTP version 2 header and payload type 96. The tag sits in the
// last byte, so comparing packets tells them apart and shows that the end arrived too.
rtc::binary Rtp(uint8_t tag) {
    rtc::binary p(40, std::byte{0});
    p[0] = std::byte{0x80};
    p[1] = std::byte{96};
    p[39] = std::byte{tag};
    return p;
}

// Members are initialised in the order they are declared, and each one uses the one before it, so
// transport, track and channel must stay in this order.
struct Fixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<rtc::Track> track =
        std::make_shared<rtc::Track>(rtc::Description::Video("0"), transport);
    // Everything below uses only this.
    std::shared_ptr<rtc::Channel> channel = track;
};

TEST(ChannelTest, SendThroughChannelFollowsTheTrackState) {
    enum class State { New, Open, Closed, OpenTransportRefuses, OpenTransportGone };
    struct Row {
        const char* name;
        State state;
        bool expected;
        // Packets handed to the transport per send, whether accepted or not; a refusing transport
        // therefore has 1 here although send returns false.
        size_t reachesTransport;
    };
    const std::vector<Row> rows = {
        {"not yet open", State::New, false, 0},
        {"open", State::Open, true, 1},
        {"closed", State::Closed, false, 0},
        {"open, transport refuses", State::OpenTransportRefuses, false, 1},
        {"open, transport gone", State::OpenTransportGone, false, 0},
    };
    for (const auto& row : rows) {
        Fixture f;
        if (row.state != State::New) f.track->open();
        if (row.state == State::Closed) f.channel->close();
        if (row.state == State::OpenTransportRefuses) f.transport->accept = false;
        auto* transport = f.transport.get();
        // A second owner, which also tells later whether the transport still exists.
        std::shared_ptr<RecordingTransport> keep = f.transport;
        if (row.state == State::OpenTransportGone) {
            // Both owners have to let go before the transport is destroyed. The track does not
            // keep it alive, so send must notice the loss and return false. The raw pointer is
            // dangling from here on.
            f.transport.reset();
            keep.reset();
        }
        const rtc::binary packet = Rtp(7);
        EXPECT_EQ(f.channel->send(packet.data(), packet.size()), row.expected) << row.name;
        EXPECT_EQ(f.channel->send(rtc::message_variant(packet)), row.expected) << row.name;
        // Guards the raw pointer, which is valid only while keep holds the transport. Each row
        // sends twice, once as raw bytes and once as a variant, hence the factor 2.
        if (keep) {
            ASSERT_EQ(transport->sent.size(), 2 * row.reachesTransport) << row.name;
            for (const auto& sent : transport->sent) EXPECT_EQ(sent, packet) << row.name;
        }
    }
}

TEST(ChannelTest, RefusesWhatIsNotAPacket) {
    Fixture f;
    // The track is open, so the refusals below come from the content: a string, an empty packet
    // and a null pointer of size 0.
    f.track->open();
    EXPECT_FALSE(f.channel->send(rtc::message_variant(std::string("text"))));
    EXPECT_FALSE(f.channel->send(rtc::message_variant(rtc::binary{})));
    EXPECT_FALSE(f.channel->send(nullptr, 0));
    EXPECT_TRUE(f.transport->sent.empty());
}

TEST(ChannelTest, OpenAndCloseReachTheChannelCallbacks) {
    Fixture f;
    int opened = 0, closed = 0;
    f.channel->onOpen([&] { ++opened; });
    f.channel->onClosed([&] { ++closed; });
    // A new channel is neither open nor closed, so isClosed is not simply the opposite of isOpen.
    EXPECT_FALSE(f.channel->isOpen());
    EXPECT_FALSE(f.channel->isClosed());

    f.track->open();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(f.channel->isOpen());
    // Installed on an open channel, the open callback runs at once.
    int late = 0;
    f.channel->onOpen([&] { ++late; });
    EXPECT_EQ(late, 1);

    f.channel->close();
    // Closing again is allowed and must not call the closed callback a second time.
    f.channel->close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(f.channel->isOpen());
    EXPECT_TRUE(f.channel->isClosed());
    // A closed channel does not open again.
    f.track->open();
    EXPECT_EQ(opened, 1);
}

TEST(ChannelTest, ReceivedPacketsReachTheChannelMessageCallbacks) {
    Fixture f;
    std::vector<rtc::binary> viaVariant, viaBinary;
    f.channel->onMessage([&](rtc::message_variant m) {
        // A failed ASSERT leaves only this lambda, so the packet is not stored and the size check
        // after incoming fails as well.
        ASSERT_TRUE(std::holds_alternative<rtc::binary>(m));
        viaVariant.push_back(std::get<rtc::binary>(m));
    });
    f.track->open();
    // Called directly, in place of a connection delivering a received packet.
    f.track->incoming(rtc::make_message(Rtp(1)));
    ASSERT_EQ(viaVariant.size(), 1u);
    EXPECT_EQ(viaVariant[0], Rtp(1));

    // The pair form replaces the single callback; byte messages go to its binary half.
    int strings = 0;
    f.channel->onMessage([&](rtc::binary b) { viaBinary.push_back(std::move(b)); },
                         [&](std::string) { ++strings; });
    f.track->incoming(rtc::make_message(Rtp(2)));
    // Still 1 after the second packet: the earlier callback is gone, not called alongside the new
    // one.
    EXPECT_EQ(viaVariant.size(), 1u);
    ASSERT_EQ(viaBinary.size(), 1u);
    EXPECT_EQ(viaBinary[0], Rtp(2));
    EXPECT_EQ(strings, 0);

    // Nothing arrives once the channel is closed.
    f.channel->close();
    // Packet 3 must be dropped, so the count stays at the one packet received before closing.
    f.track->incoming(rtc::make_message(Rtp(3)));
    EXPECT_EQ(viaBinary.size(), 1u);
}

}  // namespace
