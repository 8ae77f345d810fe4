/*
 * Picks the H.264 parameters of an SDP answer by scanning the offer's text, and edits them into an
 * answer. The offer is read in two ways: offered_h264_profiles gathers the profiles from which the
 * profile-level-id is chosen, while h264_offer_formats ties each format to its media section so
 * that choose_h264_payload_type can pick one. rewrite_h264_answer reads no offer; it takes the
 * payload type and the fmtp text as arguments. The functions share no state, and an offer line
 * that can't be parsed is skipped, not reported.
 */
#include "transport/webrtc/h264_negotiation.hpp"

#include <algorithm>
#include <charconv>

#include "text/ascii.hpp"
#include "transport/webrtc/internal/sdp_lines.hpp"

namespace kelmora::transport::webrtc {
namespace {

using internal::sdp_lines;

constexpr std::string_view kRtpmap = "a=rtpmap:";
constexpr std::string_view kFmtp = "a=fmtp:";
constexpr std::string_view kRtcpFb = "a=rtcp-fb:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

//! The first six bytes of `value` lower-cased when they are all hex digits.
std::optional<std::string> six_hex(std::string_view value) {
  // Longer text is cut, not refused: "42E01F00" gives "42e01f".
  if (value.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i)
    if (!is_hex(value[i])) return std::nullopt;
  return text::ascii_lower(value.substr(0, 6));
}

//! "PT rest" after an attribute prefix: the payload-type text and the rest, split at the first space.
std::optional<std::pair<std::string_view, std::string_view>> split_first_space(std::string_view rest) {
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, space), rest.substr(space + 1)};
}

bool is_h264_rtpmap(std::string_view encoding) { return text::ascii_lower(encoding).starts_with("h264/"); }

//! Calls `on(name, value)` for each "name=value" parameter of an fmtp parameter list.
template <class F>
void for_each_parameter(std::string_view parameters, F&& on) {
  while (true) {
    auto semicolon = parameters.find(';');
    // Without a further semicolon the count is npos, so substr takes the whole rest and the last
    // parameter is still seen before the break. "a=1; b=2" gives (a, 1) and (b, 2), as the trim
    // drops the blank after the semicolon.
    auto parameter = text::trim(parameters.substr(0, semicolon));
    if (auto eq = parameter.find('='); eq != std::string_view::npos) on(parameter.substr(0, eq), parameter.substr(eq + 1));
    if (semicolon == std::string_view::npos) break;
    parameters.remove_prefix(semicolon + 1);
  }
}

std::optional<unsigned> parse_payload_type(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "96x" and "" fail; 127 is the largest value RTP's seven-bit
  // payload type can hold.
  if (ec != std::errc() || end != text.data() + text.size() || value > 127) return std::nullopt;
  return value;
}

//! The payload types listed on an "m=" line (its fourth word on).
std::vector<std::string_view> media_formats(std::string_view m_line) {
  auto words = internal::words(m_line);
  // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the first three words are media, port and protocol, so
  // the formats are 96 and 97.
  if (words.size() <= 3) return {};
  return {words.begin() + 3, words.end()};
}

}  // namespace

bool is_h264_codec(std::string_view codec) {
  auto lower = text::ascii_lower(text::trim(codec));
  if (lower.find("h264") != std::string::npos) return true;
  return lower.size() >= 5 && (lower.starts_with("avc1.") || lower.starts_with("avc3."));
}

std::optional<std::string> encoder_h264_profile(std::string_view codec) {
  auto dot = codec.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return six_hex(codec.substr(dot + 1));
}

bool h264_profiles_compatible(std::string_view a, std::string_view b) {
  if (a.size() < 4 || b.size() < 4) return false;
  auto la = text::ascii_lower(a), lb = text::ascii_lower(b);
  // 42c01f and 42e01f match because 42 ignores the constraint digits. 64001f and 640c1f differ in
  // them and don't match, while 64001f and 640028 differ only in level and do.
  if (la.compare(0, 2, lb, 0, 2) != 0) return false;
  return la.starts_with("42") || la.compare(2, 2, lb, 2, 2) == 0;
}

std::vector<std::string> offered_h264_profiles(std::string_view offer_sdp) {
  auto lines = sdp_lines(offer_sdp);
  // Payload types are collected in a pass of their own, so an fmtp line counts even when it stands
  // before its rtpmap line. They are matched as text over the whole SDP, without regard to media
  // sections.
  std::vector<std::string_view> payload_types;
  for (auto line : lines) {
    if (!line.starts_with(kRtpmap)) continue;
    auto parts = split_first_space(line.substr(kRtpmap.size()));
    if (parts && is_h264_rtpmap(parts->second)) payload_types.push_back(parts->first);
  }
  std::vector<std::string> profiles;
  if (payload_types.empty()) return profiles;
  for (auto line : lines) {
    if (!line.starts_with(kFmtp)) continue;
    auto parts = split_first_space(line.substr(kFmtp.size()));
    if (!parts || std::find(payload_types.begin(), payload_types.end(), parts->first) == payload_types.end()) continue;
    for_each_parameter(parts->second, [&](std::string_view name, std::string_view value) {
      if (!text::equals_ignoring_ascii_case(name, "profile-level-id")) return;
      // A profile named on several fmtp lines is listed once for each of them.
      if (auto profile = six_hex(value)) profiles.push_back(*profile);
    });
  }
  return profiles;
}

std::string h264_profile_level_id(std::string_view codec, std::string_view offer_sdp) {
  auto encoder = encoder_h264_profile(codec);
  auto offered = offered_h264_profiles(offer_sdp);
  auto is_offered = [&](std::string_view profile) { return std::find(offered.begin(), offered.end(), profile) != offered.end(); };
  if (offered.empty()) return encoder.value_or("42e01f");
  if (encoder) {
    if (is_offered(*encoder)) return *encoder;
    // The encoder's own profile is returned, not the offered one it matched: encoder 42c01f
    // against an offer of 42e01f gives 42c01f.
    for (const auto& profile : offered)
      if (h264_profiles_compatible(*encoder, profile)) return *encoder;
  }
  // Reached when the encoder names no profile or no offered one fits it, so from here on the
  // result comes from the offer.
  if (is_offered("42e01f")) return "42e01f";
  if (is_offered("42001f")) return "42001f";
  return offered.front();
}

std::string h264_sdp_fmtp_line(std::string_view codec, std::string_view offer_sdp) {
  return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + h264_profile_level_id(codec, offer_sdp);
}

std::vector<RtcpFeedback> h264_rtcp_feedback() {
  return {{"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

std::vector<H264OfferFormat> h264_offer_formats(std::string_view offer_sdp) {
  // Each line with the index of its video media section, or none outside video sections.
  std::vector<std::pair<std::size_t, std::string_view>> video_lines;
  std::optional<std::size_t> media_index;
  bool video = false;
  for (auto line : sdp_lines(offer_sdp)) {
    if (line.starts_with("m=")) {
      // Every m= line counts, not just video: with audio first and video second, the video formats
      // get index 1. Lines before the first m= line belong to no section and are dropped.
      media_index = media_index ? *media_index + 1 : 0;
      video = line.starts_with("m=video ");
    } else if (media_index && video) {
      video_lines.emplace_back(*media_index, line);
    }
  }
  std::vector<H264OfferFormat> formats;
  for (auto [index, line] : video_lines) {
    if (!line.starts_with(kRtpmap)) continue;
    auto parts = split_first_space(line.substr(kRtpmap.size()));
    if (!parts || !is_h264_rtpmap(parts->second)) continue;
    auto pt = parse_payload_type(parts->first);
    if (!pt) continue;
    H264OfferFormat format;
    format.payload_type = *pt;
    format.media_index = index;
    formats.push_back(std::move(format));
  }
  // The fmtp lines get a second pass because their format must exist first, whatever the line
  // order. Payload type and section must both match, so the same number in two sections stays
  // apart.
  for (auto [index, line] : video_lines) {
    if (!line.starts_with(kFmtp)) continue;
    auto parts = split_first_space(line.substr(kFmtp.size()));
    if (!parts) continue;
    auto pt = parse_payload_type(parts->first);
    if (!pt) continue;
    auto it = std::find_if(formats.begin(), formats.end(), [&, index = index](const H264OfferFormat& f) {
      return f.payload_type == *pt && f.media_index == index;
    });
    if (it == formats.end()) continue;
    // When a format has several fmtp lines, the last one's text is kept, but a profile or mode
    // from an earlier line stays until a later line sets it again.
    it->fmtp = std::string(parts->second);
    for_each_parameter(parts->second, [&](std::string_view name, std::string_view value) {
      if (text::equals_ignoring_ascii_case(name, "profile-level-id")) {
        if (auto profile = six_hex(value)) it->profile_level_id = *profile;
      } else if (text::equals_ignoring_ascii_case(name, "packetization-mode")) {
        unsigned mode = 0;
        auto v = text::trim(value);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mode);
        // A mode that isn't a plain number counts as 0, the same as a missing one, so
        // choose_h264_payload_type passes the format over.
        it->packetization_mode = ec == std::errc() && end == v.data() + v.size() ? mode : 0;
      }
    });
  }
  return formats;
}

std::optional<H264OfferFormat> choose_h264_payload_type(std::string_view offer_sdp, std::string_view profile_level_id) {
  auto formats = h264_offer_formats(offer_sdp);
  auto wanted = text::ascii_lower(profile_level_id);
  // The pointers refer into `formats`, which must not change while they are in use; the chosen
  // format is copied out on return.
  std::vector<const H264OfferFormat*> mode1;
  for (const auto& format : formats)
    if (format.packetization_mode == 1) mode1.push_back(&format);
  if (mode1.empty()) return std::nullopt;
  for (auto* format : mode1)
    if (format->profile_level_id == wanted) return *format;
  // A format without a profile is not picked here but can still be the last resort below. For
  // 42e01f against mode 1 profiles 640032 and 42001f, this loop picks 42001f.
  for (auto* format : mode1)
    if (format->profile_level_id && h264_profiles_compatible(wanted, *format->profile_level_id)) return *format;
  return *mode1.front();
}

std::string rewrite_h264_answer(std::string_view answer_sdp, unsigned payload_type, std::string_view fmtp_line) {
  const auto pt = std::to_string(payload_type);
  // Built once and inserted verbatim, so `fmtp_line` must carry neither the "a=fmtp:" prefix nor a
  // line end.
  std::string replacement = "a=fmtp:" + pt + " " + std::string(fmtp_line) + "\r\n";
  for (const auto& fb : h264_rtcp_feedback())
    replacement += "a=rtcp-fb:" + pt + " " + fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter) + "\r\n";

  auto lines = sdp_lines(answer_sdp);
  std::string out;
  out.reserve(answer_sdp.size() + replacement.size());
  bool in_target = false, inserted = false;
  // Must run before `in_target` and `inserted` are set for the next section, or a block still owed
  // to the old section would be lost.
  auto end_section = [&] {
    if (in_target && !inserted) out += replacement;
    in_target = false;
  };
  auto attribute_of_pt = [&](std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    auto rest = line.substr(prefix.size());
    auto parts = split_first_space(rest);
    // Without a space the whole rest is the identifier, so a bare "a=fmtp:96" is recognised too.
    // Comparing the full text keeps 9 from matching 96.
    auto id = parts ? parts->first : rest;
    return id == pt || (prefix == kRtcpFb && id == "*");
  };
  for (auto line : lines) {
    if (line.starts_with("m=")) {
      end_section();
      auto formats = media_formats(line);
      in_target = line.starts_with("m=video ") && std::find(formats.begin(), formats.end(), pt) != formats.end();
      inserted = false;
      out.append(line).append("\r\n");
      continue;
    }
    if (in_target) {
      // Old lines are dropped wherever they stand in the section, even before the rtpmap line. The
      // new block goes straight to `out` and so never meets this test.
      if (attribute_of_pt(line, kFmtp) || attribute_of_pt(line, kRtcpFb)) continue;
      if (line.empty()) continue;
      out.append(line).append("\r\n");
      // Only the first matching rtpmap line gets the block, so a repeated one can't duplicate it.
      if (!inserted && attribute_of_pt(line, kRtpmap)) {
        out += replacement;
        inserted = true;
      }
      continue;
    }
    if (line.empty()) continue;
    out.append(line).append("\r\n");
  }
  // The last section has no m= line after it that would close it.
  end_section();
  return out;
}

}  // namespace kelmora::transport::webrtc
