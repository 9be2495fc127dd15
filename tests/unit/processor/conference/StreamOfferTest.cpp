/*
 * Checks that a stream offer is made only for a device with a relay port, and that the source,
 * receiver and relay values land in the right fields.
 */
#include <gtest/gtest.h>

#include "processor/conference/StreamOffer.h"

namespace {

using Proto::DeviceType;

TEST(StreamOffer, NeedsARelayPort) {
    Processor::StreamSource source;
    source.ownerId = 1002;
    source.deviceId = 1500;
    source.device.type = DeviceType::Camera;
    source.device.resolution = 0x02D00500;
    source.device.metadata = "front";
    source.ownerName = "Bob";
    source.secureKey = "k";

    // Port 0 alone refuses the offer, although the author's ssrc 77 is set.
    EXPECT_FALSE(Processor::MakeStreamOffer(source, 1200, {0, 77}, "127.0.0.1").has_value())
        << "a device the relay does not hold is not offered";

    // The two ssrcs differ so that a swap shows: 1200 is the receiver's, 77 the author's.
    const auto offer = Processor::MakeStreamOffer(source, 1200, {5062, 77}, "127.0.0.1");
    // Has to stop the test here, since reading an empty optional below is undefined.
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->connect_type, Proto::DEVICE_CONNECT::ConnectType::Receiver);
    EXPECT_EQ(offer->device_type, DeviceType::Camera);
    EXPECT_EQ(offer->device_id, 1500u);
    EXPECT_EQ(offer->client_id, 1002);
    EXPECT_EQ(offer->receiver_ssrc, 1200u);
    EXPECT_EQ(offer->author_ssrc, 77u);
    EXPECT_EQ(offer->port, 5062);
    EXPECT_EQ(offer->address, "127.0.0.1");
    EXPECT_EQ(offer->name, "Bob");
    EXPECT_EQ(offer->metadata, "front");
    EXPECT_EQ(offer->resolution, 0x02D00500u);
    EXPECT_EQ(static_cast<int>(offer->color_space), 6);
    EXPECT_FALSE(offer->my);
    EXPECT_EQ(offer->secure_key, "k");
}

}  // namespace
