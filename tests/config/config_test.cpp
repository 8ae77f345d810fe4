/*
 * Checks how a server configuration fills in what it was not given. The host id is hashed from the
 * platform UUID, or from the host name when there is no UUID; the advertised host follows the bind
 * address; and a missing access token is generated. The helpers in detail are tested on plain
 * strings, so the results do not depend on the machine.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace kelmora::config {
namespace {

// Only the first label is kept, with its case: "mini.office.lan" gives "mini". When nothing is
// left, as for ".local", or the bytes are not UTF-8, the name is localhost.
TEST(ConfigHostName, NormalizesTheSystemName) {
  struct Case {
    std::optional<std::string_view> system;
    const char* expected;
  } cases[] = {
      {"Build-Mac.local", "Build-Mac"}, {"mini.office.lan", "mini"}, {".local", "localhost"},
      {"  host.local.local.. ", "host"}, {std::nullopt, "localhost"}, {"", "localhost"},
      {std::string_view("\xff\xfe", 2), "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::normalize_host_name(c.system), c.expected) << c.system.value_or("<none>");
}

// Lines without a value or with an empty one are passed over. The value is lowercased and ends at
// a space, so "X Y" gives "x".
TEST(ConfigPlatformUuid, TakesTheFirstUsableLine) {
  EXPECT_EQ(detail::parse_platform_uuid("  | \"IOPlatformUUID\" = \"ABCD-12\"\r\n"), "abcd-12");
  EXPECT_EQ(detail::parse_platform_uuid("\"IOPlatformUUID\"\n\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"X Y\"\n"), "x");
  EXPECT_EQ(detail::parse_platform_uuid("\"IOPlatformSerialNumber\" = \"C02\"\n"), std::nullopt);
  EXPECT_EQ(detail::parse_platform_uuid(""), std::nullopt);
}

TEST(ConfigHostId, HashesTheUuidOrTheHostName) {
  // printf %s ioplatformuuid:abcd-12 | sha256sum | cut -c1-16
  EXPECT_EQ(detail::host_id(std::string("abcd-12"), "ignored"), "d2828421169eae08");
  // printf %s hostname:build-mac | sha256sum | cut -c1-16
  EXPECT_EQ(detail::host_id(std::nullopt, " Build-Mac "), "81645a5c81d7ddc9");
}

// The wildcard addresses cannot be connected to, so both become 127.0.0.1. A given host is kept as
// it is, even when empty or padded with spaces.
TEST(ConfigCreate, AdvertiseHostFollowsTheBindAddress) {
  struct Case {
    const char* bind;
    std::optional<std::string> given;
    const char* expected;
  } cases[] = {{"0.0.0.0", std::nullopt, "127.0.0.1"}, {"::", std::nullopt, "127.0.0.1"},
               {"192.168.1.20", std::nullopt, "192.168.1.20"}, {"::1", std::nullopt, "::1"},
               {"0.0.0.0", std::string(""), ""}, {"127.0.0.1", std::string(" lan.host "), " lan.host "}};
  for (const auto& c : cases) {
    Config::Options options;
    options.bind = *net::IpAddress::parse(c.bind);
    options.advertise_host = c.given;
    options.access_token = "t";
    auto config = Config::create(options);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->advertise_host, c.expected) << c.bind;
    EXPECT_EQ(config->host_id.size(), 16u);
  }
}

// Two calls with the same options must give different tokens of 64 characters.
TEST(ConfigCreate, GeneratesATokenOnlyWhenNoneIsGiven) {
  Config::Options options;
  options.access_token = "given";
  EXPECT_EQ(Config::create(options)->access_token, "given");
  options.access_token.reset();
  auto a = Config::create(options), b = Config::create(options);
  EXPECT_EQ(a->access_token.size(), 64u);
  EXPECT_NE(a->access_token, b->access_token);
  EXPECT_FALSE(a->pairing_code.has_value());
}

// Each kind has two spellings, and the parser takes only the hyphenated word: "launchAgent" is a
// label and is refused.
TEST(ServerKind, WordsAndLabels) {
  EXPECT_EQ(server_kind_label(ServerKind::LaunchAgent), "launchAgent");
  EXPECT_EQ(server_kind_word(ServerKind::LaunchAgent), "launch-agent");
  EXPECT_EQ(parse_server_kind_word("workspace"), ServerKind::Workspace);
  EXPECT_EQ(parse_server_kind_word("launchAgent"), std::nullopt);
}

}  // namespace
}  // namespace kelmora::config
