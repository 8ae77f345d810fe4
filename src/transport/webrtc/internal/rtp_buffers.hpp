#pragma once
// One viewer's packets of a frame as the stack's buffers (rtp_payloads.cpp), apart for its tests.
#include <gst/gst.h>

#include "transport/webrtc/rtp_payloads.hpp"

namespace kelmora::transport::webrtc::internal {

//! A new list of one buffer per packet, each stamped `stamp`: a block of its own holding the
//! header, then a reference to the frame's read-only payload block (a write into the packet
//! downstream copies the payload first, so one viewer's packet never changes another's).
GstBufferList* rtp_buffer_list(const RtpPackets& packets, GstClockTime stamp);

}  // namespace kelmora::transport::webrtc::internal
