#pragma once
// The native layer's frame records turned into shared packets. Both producers copy the sample
// and the decoder configuration and release the record's two byte ranges whatever happens; a
// record without sample bytes gives no packet (null).
#include <cstdint>

#include "transport/packet.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

//! A simulator session's packet: the record's sequence; its codec with invalid UTF-8 replaced
//! and surrounding white space removed (absent when nothing is left).
transport::packet::SharedFramePacket session_frame_packet(const zrp_native_frame& record);

//! An Android source's packet: `sequence` from the source's own counter; the record's codec
//! unchanged when it is valid UTF-8, else absent.
transport::packet::SharedFramePacket android_frame_packet(const zrp_native_frame& record, std::uint64_t sequence);

}  // namespace kelmora::native::bridge
