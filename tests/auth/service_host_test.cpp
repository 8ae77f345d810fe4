/*
 * Checks which Host header values count as naming the service itself, given its configured names,
 * bind address and port. Most tests adjust a sample configuration and pass a table of cases to one
 * helper, which builds the headers and compares the verdict. The rows pair accepted spellings with
 * near misses, so loosening the match in one respect turns a false row true.
 */
#include "auth/service_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sample_config.hpp"

namespace kelmora::auth {
namespace {

using testing::headers;
using testing::sample_config;

struct HostCase {
  std::optional<std::string> host;
  bool names_service;
};

// An absent host adds no header at all, which is a different case from a header with an empty
// value; both must be refused.
void expect_cases(const config::Config& config, const std::vector<HostCase>& cases) {
  for (const auto& c : cases) {
    http::Headers h;
    if (c.host) h.add("Host", *c.host);
    EXPECT_EQ(host_names_service(config, h), c.names_service) << "Host: " << c.host.value_or("<absent>");
  }
}

TEST(ServiceHost, AcceptsOnlyTheServicesOwnNamesWithItsPort) {
  auto config = sample_config();
  config.advertise_host = "Mac.Tailnet.Example";
  config.bind = *net::IpAddress::parse("192.168.1.20");
  expect_cases(config, {
                           {"localhost:4310", true},
                           {"LOCALHOST:4310", true},
                           {" localhost:4310\t", true},
                           {"localhost.:4310", true},
                           {"127.0.0.1:4310", true},
                           {"[::1]:4310", true},
                           {"192.168.1.20:4310", true},
                           {"mac.tailnet.example:4310", true},
                           {"build-mac:4310", true},
                           {"Build-Mac.local:4310", true},
                           {"build-mac.local.:4310", true},
                           // a name the service does not own, e.g. a re-pointed DNS name
                           {"evil.example:4310", false},
                           {"localhost.evil.example:4310", false},
                           {"127.0.0.1.nip.example:4310", false},
                           {"build-mac.lan:4310", false},
                           // right name, wrong or missing port
                           {"localhost", false},
                           {"localhost:80", false},
                           {"localhost:4311", false},
                           {"localhost:04310", false},
                           {"localhost:", false},
                           {"[::1]", false},
                           // malformed
                           {"::1:4310", false},
                           {"[::1:4310", false},
                           {"[::1]x:4310", false},
                           {":4310", false},
                           {"", false},
                           {std::nullopt, false},
                       });
}

TEST(ServiceHost, BareNameOnlyOnPort80) {
  // 80 is the default port of HTTP, so a Host without a port means 80 and names this service; on
  // 4310 the same bare name is refused.
  auto config = sample_config();
  config.port = 80;
  expect_cases(config, {{"localhost", true}, {"localhost:80", true}, {"build-mac.local", true}, {"localhost:8080", false}});
}

TEST(ServiceHost, Ipv6AddressesAreBracketedAndEmptyAdvertiseHostIsIgnored) {
  auto config = sample_config();
  config.bind = *net::IpAddress::parse("fe80::1");
  config.advertise_host = "FD00::5";
  // Without brackets the port cannot be told from the last group of the address, so "fd00::5:4310"
  // is refused although its parts are right.
  expect_cases(config, {{"[fe80::1]:4310", true}, {"[fd00::5]:4310", true}, {"fd00::5:4310", false}});

  // An empty setting must not become a name of its own, or a Host with nothing before the port
  // would match it.
  config.advertise_host = "";
  expect_cases(config, {{":4310", false}, {"[]:4310", false}});
}

TEST(ServiceHost, ReadsOnlyTheFirstHostValueAndOnlyWhenItIsText) {
  auto config = sample_config();
  // The first value decides alone: a good second value does not rescue a bad first one, and a bad
  // second one does no harm.
  EXPECT_FALSE(host_names_service(config, headers({{"Host", "evil.example:4310"}, {"Host", "localhost:4310"}})));
  EXPECT_TRUE(host_names_service(config, headers({{"host", "localhost:4310"}, {"Host", "evil.example:4310"}})));
  EXPECT_FALSE(host_names_service(config, headers({{"Host", "localhost:4310\x01"}})));
}

}  // namespace
}  // namespace kelmora::auth
