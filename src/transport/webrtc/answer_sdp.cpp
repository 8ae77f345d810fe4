/*
 * Locates the video section of an SDP message and rewrites SDP text so its video section names a
 * given stream and track.
 */
#include "transport/webrtc/internal/answer_sdp.hpp"

#include <cstddef>

namespace kelmora::transport::webrtc::internal {

GstSDPMedia* video_media(GstSDPMessage* message) {
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    // The const is cast away so that the caller can edit the section in place; it still belongs to
    // `message`.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    if (media && std::string_view(gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "") == "video")
      return media;
  }
  return nullptr;
}

// An empty id returns the text untouched; otherwise each line is written back with CRLF, even if
// it came with a bare LF.
std::string with_track_ids(std::string_view sdp, std::string_view stream, std::string_view track) {
  if (stream.empty() || track.empty()) return std::string(sdp);
  const std::string ids = std::string(stream) + " " + std::string(track);
  std::string out;
  bool video = false;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? sdp.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Each "m=" line sets the flag anew, so audio sections keep their own ids.
    if (line.starts_with("m=")) video = line.starts_with("m=video ");
    if (video && line.starts_with("a=msid:")) continue;
    if (video && line.starts_with("a=ssrc:")) {
      auto at = line.find(" msid:");
      if (at != std::string_view::npos) {
        out.append(line.substr(0, at)).append(" msid:").append(ids).append("\r\n");
        continue;
      }
    }
    out.append(line).append("\r\n");
    if (video && line.starts_with("a=mid:")) out.append("a=msid:").append(ids).append("\r\n");
  }
  return out;
}

}  // namespace kelmora::transport::webrtc::internal
