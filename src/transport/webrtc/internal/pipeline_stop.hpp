#pragma once
// The end of a peer connection's pipeline (pipeline_stop.cpp), apart for its tests.
#include <gst/gst.h>

namespace kelmora::transport::webrtc::internal {

//! Stops `pipeline` for good from a thread that is none of its own: the viewer's close notice,
//! no more data into the SCTP decoder, the NULL state, then every pad task still running flushed
//! and stopped, so that the last unref cannot wait for a task nothing ends.
void stop_pipeline(GstElement* pipeline);

}  // namespace kelmora::transport::webrtc::internal
