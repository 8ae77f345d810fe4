/*
 * Reads ICE candidate lines out of SDP text and single candidate attributes, and turns them into
 * counts, fields and log text. The counting functions only look for the line prefix and the "typ"
 * word, so they also count lines that the stricter field parser would refuse. Log lines are built
 * from the parsed fields, with addresses replaced by placeholders.
 */
#include "transport/webrtc/sdp_candidates.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "transport/webrtc/internal/sdp_lines.hpp"

namespace kelmora::transport::webrtc {
namespace {

constexpr std::string_view kCandidate = "a=candidate:";

//! The word after the first "typ" that has one; none when there is no such pair.
std::optional<std::string_view> candidate_type(std::string_view line) {
  auto words = internal::words(line);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "typ") return words[i + 1];
  return std::nullopt;
}

// The whole text must be a decimal number that fits 16 bits: "70000", "80x" and empty text all
// give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::size_t count_sdp_candidates(std::string_view sdp) {
  std::size_t count = 0;
  for (auto line : internal::sdp_lines(sdp))
    if (line.starts_with(kCandidate)) ++count;
  return count;
}

bool has_sdp_candidate_type(std::string_view sdp, std::string_view type) {
  for (auto line : internal::sdp_lines(sdp)) {
    if (!line.starts_with(kCandidate)) continue;
    auto words = internal::words(line);
    // Looks at every "typ" pair in the line, whereas candidate_type stops at the first.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "typ" && words[i + 1] == type) return true;
  }
  return false;
}

std::string summarize_sdp_candidate_types(std::string_view sdp) {
  std::size_t host = 0, srflx = 0, prflx = 0, relay = 0, other = 0;
  for (auto line : internal::sdp_lines(sdp)) {
    if (!line.starts_with(kCandidate)) continue;
    // A line without a type gives none, which equals no name below and so counts as other.
    auto type = candidate_type(line);
    if (type == "host") ++host;
    else if (type == "srflx") ++srflx;
    else if (type == "prflx") ++prflx;
    else if (type == "relay") ++relay;
    else ++other;
  }
  return fmt::format("host={},srflx={},prflx={},relay={},other={}", host, srflx, prflx, relay, other);
}

// inet_pton needs a terminated string, hence the copy, and the 16-byte buffer has room for an IPv6
// result. IPv4 is tried before the zone is cut off, so an IPv4 address with a "%" suffix gives
// "<host>", as does a host name.
std::string redact_candidate_address(std::string_view address) {
  if (address.empty()) return "";
  std::string text(address);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return "<ip>";
  // A scoped IPv6 address ("fe80::1%eth0") is still an address.
  if (auto percent = text.find('%'); percent != std::string::npos && percent > 0) text.resize(percent);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return "<ip>";
  return "<host>";
}

std::optional<IceCandidateFields> parse_ice_candidate(std::string_view candidate) {
  candidate = text::trim(candidate);
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return std::nullopt;
  // Drops "candidate:", which leaves the foundation as word 0, the address as word 4 and the type
  // as word 7.
  candidate.remove_prefix(10);
  // foundation component protocol priority address port "typ" type [extensions…]
  auto words = internal::words(candidate);
  if (words.size() < 8 || words[6] != "typ") return std::nullopt;
  auto port = parse_port(words[5]);
  if (!port) return std::nullopt;
  IceCandidateFields fields;
  fields.protocol = text::ascii_lower(words[2]);
  fields.address = std::string(words[4]);
  fields.port = *port;
  fields.type = std::string(words[7]);
  // Extensions are name and value pairs, so stepping by two keeps a value from being read as a
  // name. Unknown names are skipped with their values, a lone last word is ignored, and a repeated
  // name overwrites the earlier value. An unreadable rport becomes 0 and does not reject the
  // candidate.
  for (std::size_t i = 8; i + 1 < words.size(); i += 2) {
    if (words[i] == "raddr") fields.related_address = std::string(words[i + 1]);
    else if (words[i] == "rport") fields.related_port = parse_port(words[i + 1]).value_or(0);
    else if (words[i] == "tcptype") fields.tcp_type = std::string(words[i + 1]);
  }
  return fields;
}

std::string local_candidate_log_line(std::string_view label, std::string_view candidate) {
  auto parsed = parse_ice_candidate(candidate);
  // When parsing fails the defaults stay, so the line shows ports as 0 and addresses as empty
  // text, and none of the unreadable input gets into the log.
  IceCandidateFields fields;
  if (parsed) fields = std::move(*parsed);
  else fields.type = "unknown";
  return fmt::format("WebRTC local candidate for {}: type={} protocol={} address={} port={} related={}:{} tcp={}", label,
                     fields.type, fields.protocol, redact_candidate_address(fields.address), fields.port,
                     redact_candidate_address(fields.related_address), fields.related_port, fields.tcp_type);
}

}  // namespace kelmora::transport::webrtc
