#pragma once
// The answer's H.264 parameters: the profile-level-id chosen from a browser offer's SDP text
// and the encoder's codec text, the offered payload type the answer reuses, the exact fmtp and
// rtcp-fb texts, and the rewrite that puts them into an answer the WebRTC stack created.
// SDP text is split at line feeds with one trailing carriage return removed per line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::transport::webrtc {

//! Trimmed and lower-cased, the codec text contains "h264", or begins with "avc1." or "avc3.".
bool is_h264_codec(std::string_view codec);

//! The six lower-case hex digits after the first "." of an encoder codec text ("avc1.42c01f").
std::optional<std::string> encoder_h264_profile(std::string_view codec);

//! Same profile byte and, unless that byte is 42, the same constraint byte; the level is not compared.
bool h264_profiles_compatible(std::string_view a, std::string_view b);

//! Every usable profile-level-id of the offer's H.264 fmtp lines, lower-cased, in text order.
std::vector<std::string> offered_h264_profiles(std::string_view offer_sdp);

//! The profile-level-id the answer states: the encoder's when offered or compatible with an
//! offered one (or when the offer names none), else 42e01f or 42001f when offered, else the
//! first offered profile; "42e01f" without either.
std::string h264_profile_level_id(std::string_view codec, std::string_view offer_sdp);

//! "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" and the chosen profile.
std::string h264_sdp_fmtp_line(std::string_view codec, std::string_view offer_sdp);

//! One rtcp-fb attribute: its type and its parameter (empty when it has none).
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

//! goog-remb, transport-cc, ccm fir, nack, nack pli: in this order, nothing else.
std::vector<RtcpFeedback> h264_rtcp_feedback();

//! One H.264 format of an offer, read from one media section's rtpmap and fmtp lines.
struct H264OfferFormat {
  unsigned payload_type = 0;
  //! 0-based index of the media section ("m=" line) that offers it.
  std::size_t media_index = 0;
  //! Six lower-case hex digits, when the fmtp line names a usable one.
  std::optional<std::string> profile_level_id;
  //! The fmtp line's packetization-mode; 0 when it names none.
  unsigned packetization_mode = 0;
  //! The fmtp parameters after the payload type, as offered ("" without an fmtp line).
  std::string fmtp;
  bool operator==(const H264OfferFormat&) const = default;
};

//! The H.264 formats of every video media section, in the order of their rtpmap lines.
std::vector<H264OfferFormat> h264_offer_formats(std::string_view offer_sdp);

//! The offered H.264 format with packetization mode 1 the answer takes for `profile_level_id`:
//! the first whose profile equals it, else the first compatible with it, else the first with
//! packetization mode 1. None when the offer has no H.264 format with packetization mode 1.
std::optional<H264OfferFormat> choose_h264_payload_type(std::string_view offer_sdp, std::string_view profile_level_id);

//! The answer with, in every video media section that lists `payload_type`, its fmtp and
//! rtcp-fb lines (and wildcard rtcp-fb lines) replaced by exactly "a=fmtp:PT <fmtp_line>" and
//! the h264_rtcp_feedback() lines, placed right after the payload type's rtpmap line (at the
//! end of the section when it has none). Other lines and payload types are kept; lines end in CRLF.
std::string rewrite_h264_answer(std::string_view answer_sdp, unsigned payload_type, std::string_view fmtp_line);

}  // namespace kelmora::transport::webrtc
