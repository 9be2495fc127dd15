/*
 * Checks the Client record and the DeviceContainer inside it on their own, with no registry around
 * them. The record's tests pin what an untouched record holds and how copy and move treat its
 * shared session and its own lists. The container's test takes one instance through absent ids, an
 * add, a replacement and a delete, so each step relies on the state left before it.
 */
#include "processor/registry/DeviceContainer.h"

#include <gtest/gtest.h>

#include "processor/registry/Client.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

TEST(ClientRecord, DefaultIsTheEmptyRecord) {
    const Client c;
    // FullTableReadTest tells a refused registration by this -1, so the default must stay apart
    // from real user ids.
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.connection_id, -1);
    EXPECT_EQ(c.max_input_bitrate, 1073741824u);
    EXPECT_EQ(c.session, nullptr);
    EXPECT_EQ(c.type, Proto::MemberType::Undefined);
    EXPECT_EQ(c.connection_type, ConnectionType::ctNone);
    EXPECT_EQ(c.number, 0);
    EXPECT_TRUE(c.access_token.empty() && c.login.empty() && c.password.empty() && c.name.empty() &&
                c.control_instance_id.empty() && c.secure_key.empty());
    EXPECT_TRUE(c.groups.empty() && c.ssrcs.empty() && c.devices.Empty());
    EXPECT_EQ(c.time_limit, 0u);
    EXPECT_EQ(c.grants, 0u);
    EXPECT_FALSE(c.stale);
    EXPECT_EQ(c.stale_generation, 0u);
    EXPECT_EQ(c.stale_time, 0);
}

TEST(ClientRecord, CopySharesTheSessionAndMoveHandsItOver) {
    // Observes without owning, so expired() turns true once the last record lets the session go.
    std::weak_ptr<IWSSession> watch;
    Client original;
    {
        // This local owner ends with the block, leaving the record to keep the session alive
        // alone.
        auto s = NewSession();
        watch = s;
        original.session = s;
    }
    original.devices.AddDevice(1, Proto::DeviceType::Camera, 7, "cam", "m");
    original.ssrcs = {5};
    {
        Client copy(original);
        EXPECT_EQ(copy.session, original.session);
        EXPECT_EQ(copy.devices, original.devices);
        copy.ssrcs.push_back(6);
        EXPECT_EQ(original.ssrcs.size(), 1u);  // deep copy
    }
    EXPECT_FALSE(watch.expired());  // the copy's end leaves the first record's session alive
    Client target;
    target = std::move(original);
    EXPECT_FALSE(watch.expired());
    // A move that merely copied would leave a second owner here, and the session would outlive the
    // reset of target below.
    EXPECT_EQ(original.session, nullptr);
    target = Client();
    EXPECT_TRUE(watch.expired());
}

TEST(DeviceContainer, AbsentDevicesAndReplacement) {
    DeviceContainer d;
    EXPECT_EQ(d.GetResolution(9), 0xFFFFFFFFu);
    EXPECT_EQ(d.GetType(9), Proto::DeviceType::Undefined);
    EXPECT_EQ(d.GetName(9), "");
    // Setting a value on an unknown id must not create an entry, which the Empty() check below
    // would show.
    d.SetResolution(9, 5);
    d.DeleteDevice(9);
    EXPECT_TRUE(d.Empty());

    d.AddDevice(3, Proto::DeviceType::Camera, 100, "cam", "meta");
    EXPECT_EQ(d.Devices().at(3).video_codec, Video::kDefaultCodec);
    EXPECT_EQ(d.Devices().at(3).audio_codec, Audio::kDefaultCodec);
    d.SetResolution(3, 200);
    EXPECT_EQ(d.GetResolution(3), 200u);
    d.AddDevice(3, Proto::DeviceType::Microphone, 300, "mic", "");  // replaces, does not merge
    EXPECT_EQ(d.GetResolution(3), 300u);
    EXPECT_EQ(d.GetType(3), Proto::DeviceType::Microphone);
    EXPECT_EQ(d.GetName(3), "mic");
    // The empty text overwrites "meta", just as 300 replaced the 200 set earlier.
    EXPECT_EQ(d.Devices().at(3).metadata, "");
    d.DeleteDevice(3);
    EXPECT_TRUE(d.Empty());
    // A number the protocol does not name is kept as sent.
    d.AddDevice(4, Proto::DeviceType{9}, 100, "other", "");
    EXPECT_EQ(d.GetType(4), Proto::DeviceType{9});
}

}  // namespace
}  // namespace Processor
