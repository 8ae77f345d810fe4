/*
 * Pins how ICE candidate lines in an SDP are counted and grouped by type, and how a candidate
 * becomes a log line without its addresses. The tests share no state; each passes literal text to
 * free functions and compares the exact result, so a change to the summary or log wording fails
 * here.
 */
#include "transport/webrtc/sdp_candidates.hpp"

#include <gtest/gtest.h>

namespace kelmora::transport::webrtc {
namespace {

TEST(SdpCandidates, CountsTypesAndSummary) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 UDP 2122260223 192.168.1.20 54400 typ host generation 0\r\n"
      "a=candidate:2 1 UDP 1686052607 203.0.113.7 54400 typ srflx raddr 192.168.1.20 rport 54400\r\n"
      "a=candidate:3 1 UDP 1 10.0.0.1 9\r\n"
      "A=candidate:4 1 UDP 1 10.0.0.1 9 typ relay\r\n"
      "  a=candidate:5 1 UDP 1 10.0.0.1 9 typ relay\r\n"
      "a=candidate:";
  // The three well-formed prefixes count, and so does the bare last line, despite having no body
  // or line ending. The capital "A=" and the indented line do not.
  EXPECT_EQ(count_sdp_candidates(sdp), 4u);
  // The candidate without "typ" and the empty one both land in other, so the five numbers add up
  // to the count: 1+1+0+0+2 = 4.
  EXPECT_EQ(summarize_sdp_candidate_types(sdp), "host=1,srflx=1,prflx=0,relay=0,other=2");
  EXPECT_TRUE(has_sdp_candidate_type(sdp, "host"));
  EXPECT_TRUE(has_sdp_candidate_type(sdp, "srflx"));
  EXPECT_FALSE(has_sdp_candidate_type(sdp, "relay"));  // only on lines that do not count
  // A type must match as a whole word, not as a prefix of "host".
  EXPECT_FALSE(has_sdp_candidate_type(sdp, "hos"));
  EXPECT_EQ(count_sdp_candidates(""), 0u);
  EXPECT_EQ(summarize_sdp_candidate_types(""), "host=0,srflx=0,prflx=0,relay=0,other=0");
}

TEST(SdpCandidates, AddressRedaction) {
  struct Case {
    const char* address;
    const char* redacted;
  } cases[] = {{"192.168.1.20", "<ip>"},     {"fe80::1", "<ip>"},     {"fe80::1%eth0", "<ip>"}, {"::1", "<ip>"},
               {"7c2a-1b.local", "<host>"}, {"turn.example", "<host>"}, {"", ""},              {"1.2.3", "<host>"}};
  // Three octets are no full IPv4 address, so "1.2.3" falls to the host placeholder and stays
  // hidden.
  for (auto c : cases) EXPECT_EQ(redact_candidate_address(c.address), c.redacted) << c.address;
}

TEST(SdpCandidates, LocalCandidateLogLineNeverShowsAddresses) {
  // The raddr value is masked too, while both ports stay readable.
  EXPECT_EQ(local_candidate_log_line(
                "UDID-1", "candidate:2 1 TCP 1518280447 192.168.1.20 9 typ srflx raddr 10.1.2.3 rport 40000 tcptype active"),
            "WebRTC local candidate for UDID-1: type=srflx protocol=tcp address=<ip> port=9 related=<ip>:40000 tcp=active");
  EXPECT_EQ(local_candidate_log_line("d", "a=candidate:1 1 udp 2122260223 abc.local 5000 typ host"),
            "WebRTC local candidate for d: type=host protocol=udp address=<host> port=5000 related=:0 tcp=");
  // An unreadable candidate still logs no address.
  EXPECT_EQ(local_candidate_log_line("d", "candidate:1 1 udp 1 192.168.1.20 notaport typ host"),
            "WebRTC local candidate for d: type=unknown protocol= address= port=0 related=:0 tcp=");
}

}  // namespace
}  // namespace kelmora::transport::webrtc
