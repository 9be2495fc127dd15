#pragma once

// UDP generic segmentation (UDP_SEGMENT): several datagrams to one address, of one size each
// (the last may be shorter), handed to the system as one message that it routes once and cuts
// into datagrams at the end.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Common {

// Segment size at most: the payload that fits the smallest IPv6 path (1280 - 40 - 8), so that
// no route refuses it for its MTU.
constexpr uint16_t kMaxUdpSegment = 1232;
// Segments per message: what every system with segmentation takes.
constexpr uint32_t kMaxUdpSegments = 64;
// Bytes per message: all the segments within one IP packet.
constexpr size_t kMaxUdpSegmented = 60000;
// Control room for one segment size.
constexpr size_t kUdpSegmentControl = CMSG_SPACE(sizeof(uint16_t));

// A system that does not know the option would ignore a message's segment size and send the
// run as one datagram; asking for size 0 (no segmentation, the default) tells them apart.
inline bool KnowsUdpSegments(int fd) {
    const int none = 0;
    return ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof(none)) == 0;
}

// The errors with which a route or system refuses a segmented message (no checksum offload,
// a path MTU below the segment, an old system): its datagrams must go one by one.
inline bool RefusesUdpSegments(int err) {
    return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT ||
           err == EOPNOTSUPP;
}

// Asks for `segment`-byte datagrams from `msg`, with `control` (kUdpSegmentControl bytes,
// zeroed once: the padding after the size goes out as it is) as its control room.
inline void SetUdpSegment(msghdr& msg, uint8_t* control, uint16_t segment) {
    msg.msg_control = control;
    msg.msg_controllen = kUdpSegmentControl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
}

}  // namespace Common
