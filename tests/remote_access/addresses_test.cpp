#include "remote_access/addresses.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::remote_access {
namespace {

using testing::ScopedSettings;
using testing::TempDir;

TEST(PairingAddressTest, ARepeatedUrlKeepsTheFirstEntryAndItsKind) {
  std::vector<PairingAddress> list;
  // Entries are compared by their exact URL. The second push repeats the first and is dropped
  // together with its new kind; the third differs by a trailing slash and so counts as another
  // address.
  push_pairing_address(list, "lan", "http://192.168.1.20:4310");
  push_pairing_address(list, "tailscale", "http://192.168.1.20:4310");
  push_pairing_address(list, "tailscale", "http://192.168.1.20:4310/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PairingAddress{"lan", "http://192.168.1.20:4310"}));
  EXPECT_EQ(kelmora::json::dump(to_json(list)), R"([{"kind":"lan","url":"http://192.168.1.20:4310"},{"kind":"tailscale","url":"http://192.168.1.20:4310/"}])");
}

TEST(PairingAddressTest, TheValueIsTheAuthorityAsWritten) {
  // The value is what stands between "://" and the next slash, with user name and port kept. Text
  // without "://" comes back whole, which is why the mailto address is unchanged although it has a
  // scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.168.1.20:4310", "192.168.1.20:4310"},
      {"http://192.168.1.20:4310/?device=iPhone%2016", "192.168.1.20:4310"},
      {"http://[fe80::1]:4310", "[fe80::1]:4310"},
      {"http://user@host.local:80/x", "user@host.local:80"},
      {"192.168.1.20:4310", "192.168.1.20:4310"},
      {"two words", "two words"},
      {"mailto:someone", "mailto:someone"},
      {"", ""},
  };
  for (const auto& [url, value] : cases) EXPECT_EQ(pairing_address_value(url), value) << url;
}

TEST(PairingAddressTest, OnlyTheCarrierGradeRangeIsTailscale) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"100.64.0.1", kTailscaleAddress}, {"100.127.255.254", kTailscaleAddress}, {"100.63.255.255", kLanAddress},
      {"100.128.0.1", kLanAddress},      {"fe80::1", kLanAddress},               {"mac.local", kLanAddress},
      {" 100.64.0.1", kLanAddress},
  };
  for (const auto& [host, kind] : cases) EXPECT_EQ(advertised_host_kind(host), kind) << host;
}

TEST(PairingAddressTest, TailscaleAddressesAreReadFromLinesOrBareTokens) {
  EXPECT_EQ(tailscale_ip_from_lines("fd7a::1\n100.63.0.1\r\n  100.101.2.3  \r\n100.64.0.9\n")->to_string(), "100.101.2.3");
  EXPECT_FALSE(tailscale_ip_from_lines("10.0.0.1\nnot an address\n").has_value());
  const auto ifconfig =
      "tailscale0: flags=4305<UP,POINTOPOINT>  mtu 1280\n"
      "        inet 100.88.7.6  netmask 255.255.255.255  destination 100.88.7.6\n";
  EXPECT_EQ(tailscale_ip_from_tokens(ifconfig)->to_string(), "100.88.7.6");
  // Prefix lengths and labels do not read as bare addresses.
  EXPECT_FALSE(tailscale_ip_from_tokens("inet 100.88.7.6/32 addr:100.88.7.7").has_value());
}

TEST(PairingAddressTest, LinesRightAlignTheLabelInTwelveColumns) {
  const std::vector<PairingAddress> list{{"local", "http://127.0.0.1:4310"},
                                         {"lan", "http://192.168.1.20:4310"},
                                         {"tailscale", "http://100.64.0.1:4310"},
                                         {"other", "x"}};
  // "Local:" has six characters and gets six spaces, "Tailscale:" has ten and gets two. A kind
  // without a label of its own is shown as "URL:".
  EXPECT_EQ(address_lines(list),
            "      Local:   http://127.0.0.1:4310\n"
            "        LAN:   http://192.168.1.20:4310\n"
            "  Tailscale:   http://100.64.0.1:4310\n"
            "        URL:   x\n");
}

// The probes against stand-in tools: a `tailscale` and an `ifconfig` on PATH, and the LAN probe
// aimed at loopback, which it refuses.
class ServiceAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without TS in the environment this tool exits with status 1, which is how a test makes
    // Tailscale fail. Both scripts print what the environment gives them, so each test chooses
    // their answers through its settings.
    write_tool("tailscale", "#!/bin/sh\n[ -n \"$TS\" ] || exit 1\necho \"$TS\"\n");
    write_tool("ifconfig", "#!/bin/sh\necho \"$IFCONFIG\"\n");
  }
  void write_tool(const std::string& name, const std::string& script) {
    auto path = tools_.write(name, script);
    // The file must be executable, or it could not be run as a tool from PATH.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ScopedSettings settings(env::Snapshot extra) {
    // PATH is replaced, not extended, so tools installed on the machine cannot answer. The scripts
    // still run because they name /bin/sh in full and use only shell built-ins.
    extra["PATH"] = tools_.path().string();
    extra["KELMORA_PLATFORM_ROOT"] = empty_.path().string();
    extra["KELMORA_LAN_PROBE_TARGETS"] = "127.0.0.1,127.0.0.2";
    return ScopedSettings(std::move(extra));
  }
  // A service listening on every address unless told otherwise.
  service::ServiceMetadata metadata(std::optional<std::string> advertise_host,
                                    const char* bind = "0.0.0.0") {
    service::ServiceMetadata m;
    m.http_url = "http://127.0.0.1:4310";
    m.port = 4310;
    // The parsed value is used unchecked, so callers must pass a valid address literal.
    m.bind = *net::IpAddress::parse(bind);
    m.advertise_host = std::move(advertise_host);
    return m;
  }
  // The settings point into these directories; as fixture members they outlive the scopes held
  // inside a test body.
  TempDir tools_, empty_;
};

TEST_F(ServiceAddressesTest, TheListIsLocalAdvertisedThenTailscaleWithTheDevice) {
  auto scope = settings(env::Snapshot{{"TS", "100.100.1.2"}});
  // With no LAN address detected, the "lan" entry below can come only from the advertised host.
  EXPECT_FALSE(detect_lan_ip().has_value());
  // Host and device are both trimmed, and the device is percent-encoded into every address, the
  // local one included.
  const auto list = service_addresses(metadata(" 192.168.1.20 "), std::string("  iPhone 16 Pro"));
  const std::vector<PairingAddress> expected{{"local", "http://127.0.0.1:4310/?device=iPhone%2016%20Pro"},
                                             {"lan", "http://192.168.1.20:4310/?device=iPhone%2016%20Pro"},
                                             {"tailscale", "http://100.100.1.2:4310/?device=iPhone%2016%20Pro"}};
  EXPECT_EQ(list, expected);
}

TEST_F(ServiceAddressesTest, LoopbackNamesAreNotAdvertisedAndRepeatsKeepTheAdvertisedKind) {
  // The two entries expected for each skipped host are the local address and the detected
  // Tailscale one.
  auto scope = settings(env::Snapshot{{"TS", "100.64.0.1"}});
  for (const char* host : {"127.0.0.1", "  localhost ", ""})
    EXPECT_EQ(service_addresses(metadata(std::string(host)), std::nullopt).size(), 2u) << host;
  // The name is compared with its case, so this spelling is advertised like any other host.
  EXPECT_EQ(service_addresses(metadata("LOCALHOST"), std::nullopt)[1], (PairingAddress{"lan", "http://LOCALHOST:4310"}));
  // An IPv6 host gets brackets, so that its colons are not mistaken for the one before the port.
  EXPECT_EQ(service_addresses(metadata("fe80::1"), std::nullopt)[1], (PairingAddress{"lan", "http://[fe80::1]:4310"}));
  // The detected Tailscale address equals the advertised one: one entry, advertised first.
  const auto list = service_addresses(metadata("100.64.0.1"), std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (PairingAddress{"tailscale", "http://100.64.0.1:4310"}));
}

TEST_F(ServiceAddressesTest, DetectedAddressesOnlyWhereTheServiceListens) {
  auto scope = settings(env::Snapshot{{"TS", "100.100.1.2"}});
  const std::vector<PairingAddress> local_only{{"local", "http://127.0.0.1:4310"}};
  EXPECT_EQ(service_addresses(metadata(std::nullopt, "127.0.0.1"), std::nullopt), local_only);
  EXPECT_EQ(service_addresses(metadata(std::nullopt, "::1"), std::nullopt), local_only);
  EXPECT_EQ(service_addresses(metadata(std::nullopt, "100.100.9.9"), std::nullopt), local_only);
  EXPECT_EQ(service_addresses(metadata(std::nullopt, "100.100.1.2"), std::nullopt).back(),
            (PairingAddress{"tailscale", "http://100.100.1.2:4310"}));
  // The IPv6 wildcard counts as listening everywhere, so the detected IPv4 address is listed too.
  EXPECT_EQ(service_addresses(metadata(std::nullopt, "::"), std::nullopt).size(), 2u);
  // What the user advertises stays: it may lead to the service another way.
  EXPECT_EQ(service_addresses(metadata("gateway.example", "127.0.0.1"), std::nullopt).back(),
            (PairingAddress{"lan", "http://gateway.example:4310"}));
}

TEST_F(ServiceAddressesTest, AFailingTailscaleFallsThroughToTheIfconfigScan) {
  auto scope = settings(env::Snapshot{{"IFCONFIG", "inet 10.1.2.3 netmask x\ninet 100.99.0.5 netmask y"}});
  EXPECT_EQ(detect_tailscale_ip()->to_string(), "100.99.0.5");
  auto outside = settings(env::Snapshot{{"TS", "10.0.0.1"}, {"IFCONFIG", "inet 100.128.0.1"}});
  EXPECT_FALSE(detect_tailscale_ip().has_value());
}

}  // namespace
}  // namespace kelmora::remote_access
