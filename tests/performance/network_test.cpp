/*
 * Tests the reading of network figures from the text of two command-line tools. Byte totals come
 * from the nettop table, whose cells go through the number-with-unit rules, and are then handed to
 * the lsof parser, which adds socket counts and a short endpoint list.
 */
#include "performance/network.hpp"

#include <gtest/gtest.h>

namespace kelmora::performance {
namespace {

TEST(NettopTotals, SumsTheByteColumnsUnderTheHeader) {
  // Header cells are trimmed and unquoted, and blank lines are skipped. Received is 1024 + 10 =
  // 1034; sent is 2560 + 3 = 2563.
  const auto totals = parse_nettop_network_totals("\n ,\"bytes_in\", bytes_out ,\r\nDemo.42,1_024,2.5 KiB,\n\nDemo.42,10,\"3\",\n");
  EXPECT_EQ(totals.received_bytes, 1034u);
  EXPECT_EQ(totals.sent_bytes, 2563u);

  // With one of the two columns missing from the header, neither total is given.
  const auto no_out = parse_nettop_network_totals(",bytes_in,\nDemo.42,5,\n");
  EXPECT_EQ(no_out.received_bytes, std::nullopt);
  EXPECT_EQ(no_out.sent_bytes, std::nullopt);

  // A column no cell of which reads stays absent; a short line leaves the other column alone.
  const auto partial = parse_nettop_network_totals(",bytes_in,bytes_out\nA,abc,7\nB\n");
  EXPECT_EQ(partial.received_bytes, std::nullopt);
  EXPECT_EQ(partial.sent_bytes, 7u);

  // The sum stops at the largest 64-bit value instead of wrapping round to 4.
  const auto saturated = parse_nettop_network_totals("bytes_in,bytes_out\n18446744073709551615,1\n5,1\n");
  EXPECT_EQ(saturated.received_bytes, 18446744073709551615u);
}

TEST(NettopByteValue, ReadsNumbersWithUnits) {
  // Units are powers of 1024, so 3 MB/s gives 3 * 1024 * 1024 = 3145728. A half rounds up to 1,
  // values too large are clamped, and negative numbers or unknown units give nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"3 MB/s", 3145728},         {"12gib", 12884901888},   {"0.5", 1},           {"7", 7},
      {"+7", 7},                   {" \"1_000\" ", 1000},    {"2.5 KiB", 2560},    {"1 t", 1099511627776},
      {"18446744073709551615", 18446744073709551615u},       {"99999999999 TB", 18446744073709551615u},
      {"-5", std::nullopt},        {"abc", std::nullopt},    {"1.2.3", std::nullopt}, {"5 PB", std::nullopt},
      {"3 MB/S", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(parse_nettop_byte_value(cell), want) << cell;
}

TEST(LsofSockets, CountsSocketsAndKeepsTheFirstEightEndpoints) {
  std::string text = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  for (int i = 0; i < 10; ++i) {
    text += "Demo 42 me " + std::to_string(i) + "u IPv4 0x1 0t0 TCP 127.0.0.1:" + std::to_string(5000 + i) +
            "->127.0.0.1:80" + (i < 3 ? " (ESTABLISHED)" : " (CLOSE_WAIT)") + "\n";
    // A line of blanks in the middle must not count as a socket.
    if (i == 4) text += "   \n";
  }
  const auto snapshot = parse_lsof_sockets(text, NetworkTotals{1, 2});
  EXPECT_EQ(snapshot.connection_count, 10u);
  EXPECT_EQ(snapshot.established_connection_count, 3u);
  // The endpoint list is capped at eight while the counts above cover all ten lines.
  ASSERT_EQ(snapshot.endpoints.size(), 8u);
  EXPECT_EQ(snapshot.endpoints[0], "TCP 127.0.0.1:5000->127.0.0.1:80 (ESTABLISHED)");
  EXPECT_EQ(snapshot.endpoints[7], "TCP 127.0.0.1:5007->127.0.0.1:80 (CLOSE_WAIT)");
  EXPECT_EQ(snapshot.received_bytes, 1u);
  EXPECT_EQ(snapshot.sent_bytes, 2u);
  EXPECT_EQ(compact_lsof_endpoint("x 1 UDP *:5353"), "UDP *:5353");
  // Without a TCP or UDP word there is no endpoint to show.
  EXPECT_EQ(compact_lsof_endpoint("x 1 me 3u unix 0x1 /tmp/s"), "");
}

}  // namespace
}  // namespace kelmora::performance
