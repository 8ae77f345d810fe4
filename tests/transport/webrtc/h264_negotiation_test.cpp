#include "transport/webrtc/h264_negotiation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelmora::transport::webrtc {
namespace {

// A recvonly offer of headless Chromium 156: H.264 as 42001f, 42e01f, 4d001f and f4001f, each
// with packetization mode 1 and 0, between VP8/VP9/AV1 formats and their RTX types.
std::string chromium_offer() {
  std::ifstream in(std::string(KELMORA_WEBRTC_FIXTURES) + "/chromium_offer.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small offer: one video section whose H.264 formats are given as (pt, fmtp) pairs.
std::string offer_with(std::initializer_list<std::pair<int, std::string>> formats) {
  std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
  for (auto& [pt, fmtp] : formats) sdp += " " + std::to_string(pt);
  sdp += "\r\n";
  for (auto& [pt, fmtp] : formats) {
    sdp += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    if (!fmtp.empty()) sdp += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  }
  return sdp;
}

TEST(H264Negotiation, CodecTest) {
  struct Case {
    const char* codec;
    bool h264;
  } cases[] = {{"avc1.42c01f", true}, {"  AVC3.640028 ", true}, {"VIDEO/H264", true}, {"hev1.1.6.L93.B0", false},
               {"avc1", false},       {"avc1.", true},          {"", false},          {"vp8", false}};
  for (auto c : cases) EXPECT_EQ(is_h264_codec(c.codec), c.h264) << c.codec;
}

// The profile the answer states and the offered payload type it reuses, against a real offer.
TEST(H264Negotiation, ChoiceOnChromiumOffer) {
  const auto offer = chromium_offer();
  EXPECT_EQ(offered_h264_profiles(offer), (std::vector<std::string>{"42001f", "42001f", "42e01f", "42e01f", "4d001f",
                                                                      "4d001f", "f4001f", "f4001f"}));
  struct Case {
    const char* codec;
    const char* profile;
    unsigned payload_type;
  } cases[] = {
      {"avc1.42c01f", "42c01f", 102},  // baseline encoder: compatible, first compatible mode-1 type
      {"avc1.42E01F", "42e01f", 108},  // offered exactly (case folded)
      {"avc1.4d0029", "4d0029", 116},  // main, same constraint byte, other level
      {"avc1.4d4029", "42e01f", 108},  // main with another constraint byte: not compatible
      {"avc1.640028", "42e01f", 108},  // high: not offered, falls back to 42e01f
      {"avc1.f4001f", "f4001f", 41},
      {"h264", "42e01f", 108},  // no encoder profile
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.codec);
    auto profile = h264_profile_level_id(c.codec, offer);
    EXPECT_EQ(profile, c.profile);
    EXPECT_EQ(h264_sdp_fmtp_line(c.codec, offer),
              std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + c.profile);
    auto choice = choose_h264_payload_type(offer, profile);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->payload_type, c.payload_type);
    EXPECT_EQ(choice->packetization_mode, 1u);
    EXPECT_EQ(choice->media_index, 0u);
  }
}

TEST(H264Negotiation, ProfileChoiceRules) {
  struct Case {
    const char* name;
    const char* codec;
    std::string offer;
    const char* profile;
  } cases[] = {
      {"only offered profile equals encoder", "avc1.42e01f", offer_with({{96, "profile-level-id=42e01f"}}), "42e01f"},
      {"neither offered nor compatible", "avc1.4d0029", offer_with({{96, "profile-level-id=42e01f"}, {97, "profile-level-id=42001f"}}),
       "42e01f"},
      {"compatible baseline, other constraints", "avc1.42c033", offer_with({{96, "profile-level-id=42e01f"}}), "42c033"},
      {"compatible high: same constraint byte", "avc1.640c1f", offer_with({{96, "profile-level-id=640c28"}}), "640c1f"},
      {"first offered when no baseline offered", "avc1.640c1f", offer_with({{96, "profile-level-id=64001f"}, {97, "profile-level-id=4d001f"}}),
       "64001f"},
      {"42001f when 42e01f is not offered", "avc1.640c1f", offer_with({{96, "profile-level-id=64001f"}, {97, "profile-level-id=42001f"}}),
       "42001f"},
      {"fmtp of a non-H.264 type does not count", "avc1.4d0029",
       "m=video 9 RTP 102 96\r\na=rtpmap:102 H264/90000\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n",
       "4d0029"},
      {"no offered profile and no encoder profile", "h264", offer_with({{96, "packetization-mode=1"}}), "42e01f"},
      {"parameter name and value in capitals", "avc1.4d0029", offer_with({{96, "PROFILE-LEVEL-ID=4D001F"}}), "4d0029"},
      {"short or non-hex values are skipped", "avc1.4d0029",
       offer_with({{96, "profile-level-id=42e01"}, {97, "profile-level-id=42g01f"}, {98, " profile-level-id = 640c1f "}}), "4d0029"},
      {"encoder text without six hex digits after the dot", "avc1.42e0", offer_with({{96, "profile-level-id=4d001f"}}), "4d001f"},
      {"no H.264 in the offer", "avc1.42c01f", "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n", "42c01f"},
  };
  for (const auto& c : cases) EXPECT_EQ(h264_profile_level_id(c.codec, c.offer), c.profile) << c.name;
}

TEST(H264Negotiation, PayloadTypeChoiceRules) {
  // Only packetization mode 1 counts; the first equal profile wins over an earlier compatible one.
  auto offer = offer_with({{100, "packetization-mode=0;profile-level-id=42e01f"},
                           {101, "packetization-mode=1;profile-level-id=42001f"},
                           {102, "packetization-mode=1;profile-level-id=42e01f"},
                           {103, "packetization-mode=1;profile-level-id=640c1f"}});
  EXPECT_EQ(choose_h264_payload_type(offer, "42e01f")->payload_type, 102u);
  EXPECT_EQ(choose_h264_payload_type(offer, "42c033")->payload_type, 101u);
  EXPECT_EQ(choose_h264_payload_type(offer, "640c28")->payload_type, 103u);
  EXPECT_EQ(choose_h264_payload_type(offer, "4d001f")->payload_type, 101u);  // nothing fits: first mode-1 type
  EXPECT_EQ(choose_h264_payload_type(offer, "42e01f")->fmtp, "packetization-mode=1;profile-level-id=42e01f");

  EXPECT_FALSE(choose_h264_payload_type(offer_with({{96, "packetization-mode=0;profile-level-id=42e01f"}, {97, ""}}), "42e01f"));
  EXPECT_FALSE(choose_h264_payload_type("m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n", "42e01f"));
  EXPECT_FALSE(choose_h264_payload_type("", "42e01f"));

  // fmtp before rtpmap, an H.264 format in an audio section, and a second video section.
  auto sections = "v=0\nm=audio 9 RTP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n"
                  "m=video 9 RTP 97\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\na=rtpmap:97 h264/90000\n"
                  "m=video 9 RTP 98\na=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=1;profile-level-id=42e01f\n";
  auto formats = h264_offer_formats(sections);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].payload_type, 97u);
  EXPECT_EQ(formats[0].media_index, 1u);
  EXPECT_EQ(formats[0].profile_level_id, "4d001f");
  EXPECT_EQ(formats[1].media_index, 2u);
  EXPECT_EQ(choose_h264_payload_type(sections, "42e01f")->payload_type, 98u);
}

TEST(H264Negotiation, RtcpFeedbackIsExactlyFiveEntries) {
  EXPECT_EQ(h264_rtcp_feedback(), (std::vector<RtcpFeedback>{
                                      {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
}

// An answer shaped like the one webrtcbin creates: its fmtp line lacks profile-level-id and it
// carries feedback of its own choice; the RTX type and the data-channel section must survive.
TEST(H264Negotiation, AnswerRewrite) {
  const std::string answer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\n"
      "a=rtcp-fb:* transport-cc\r\na=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na=ssrc-group:FID 1 2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  const auto fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01f";
  const std::string expected =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c01f\r\n"
      "a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\n"
      "a=rtcp-fb:102 nack pli\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na=ssrc-group:FID 1 2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  EXPECT_EQ(rewrite_h264_answer(answer, 102, fmtp), expected);
  // Rewriting is idempotent, and LF-only input gives the same CRLF text.
  EXPECT_EQ(rewrite_h264_answer(expected, 102, fmtp), expected);
  std::string lf = answer;
  for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
  EXPECT_EQ(rewrite_h264_answer(lf, 102, fmtp), expected);

  // A section without the payload type's rtpmap line gets the lines at its end; a section that
  // does not list the payload type is left alone.
  EXPECT_EQ(rewrite_h264_answer("m=video 9 RTP 96\na=mid:0\nm=video 9 RTP 97\na=rtcp-fb:97 nack\n", 96, "x=1"),
            "m=video 9 RTP 96\r\na=mid:0\r\na=fmtp:96 x=1\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\n"
            "a=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
            "m=video 9 RTP 97\r\na=rtcp-fb:97 nack\r\n");
}

}  // namespace
}  // namespace kelmora::transport::webrtc
