#pragma once
// ICE candidates in SDP text, for the log: counts, types and redacted addresses. Addresses
// never reach the log unredacted; ports do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::transport::webrtc {

//! Lines that begin with "a=candidate:".
std::size_t count_sdp_candidates(std::string_view sdp);

//! Some candidate line holds the word "typ" immediately followed by `type`.
bool has_sdp_candidate_type(std::string_view sdp, std::string_view type);

//! "host={},srflx={},prflx={},relay={},other={}".
std::string summarize_sdp_candidate_types(std::string_view sdp);

//! "" for "", "<ip>" for an IPv4 or IPv6 address, "<host>" for anything else.
std::string redact_candidate_address(std::string_view address);

//! The fields of one candidate attribute ("candidate:…", with or without "a=").
struct IceCandidateFields {
  std::string protocol;  //!< lower-cased: "udp", "tcp"
  std::string address;
  std::uint16_t port = 0;
  std::string type;  //!< "host", "srflx", "prflx", "relay", …
  std::string related_address;
  std::uint16_t related_port = 0;
  std::string tcp_type;
};

//! None when the text is not a candidate attribute with at least its eight fixed fields.
std::optional<IceCandidateFields> parse_ice_candidate(std::string_view candidate);

//! "WebRTC local candidate for {label}: type={} protocol={} address={} port={} related={}:{} tcp={}"
//! with both addresses redacted; an unreadable candidate gives type "unknown" and empty fields.
std::string local_candidate_log_line(std::string_view label, std::string_view candidate);

}  // namespace kelmora::transport::webrtc
