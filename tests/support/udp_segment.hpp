// Segmentation offload for a sender: one message carries many datagrams of
// one size (the last may be shorter), cut by the kernel (UDP_SEGMENT).
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vumi::testing {

// Room for the control message of one offloaded message.
struct alignas(cmsghdr) SegmentControl {
  std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// Has the kernel cut `message` into datagrams of `segment` bytes; `control`
// must live until the message is sent.
inline void offload_segments(msghdr& message, SegmentControl& control, std::uint16_t segment) {
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  cmsghdr* cm = CMSG_FIRSTHDR(&message);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
}

}  // namespace vumi::testing
