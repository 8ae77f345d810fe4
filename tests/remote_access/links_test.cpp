/*
 * Checks the links that lead a device to the service: percent-encoding, the UI address with its
 * device name, and the open link built from an address list. The open link relies on the encoding
 * for each of its values and can fail, so it returns a result.
 */
#include "remote_access/links.hpp"

#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace kelmora::remote_access {
namespace {

TEST(LinksTest, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Encoding works byte by byte, so the two bytes of é give two escapes, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(percent_encode("é+ :/[]"), "%C3%A9%2B%20%3A%2F%5B%5D");
  // The length is given because the text starts with a zero byte and would otherwise be empty.
  EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(LinksTest, TheUiUrlCarriesTheTrimmedDevice) {
  EXPECT_EQ(ui_url_from_base("http://h:1", std::string("  iPhone 16 Pro ")), "http://h:1/?device=iPhone%2016%20Pro");
  EXPECT_EQ(ui_url_from_base("http://h:1", std::string(" \t")), "http://h:1");
  EXPECT_EQ(ui_url_from_base("http://h:1", std::nullopt), "http://h:1");
  EXPECT_EQ(ui_url_from_base("http://h:1/", std::string("x")), "http://h:1//?device=x");
}

TEST(LinksTest, TheOpenLinkNamesTheFirstNetworkAddressThenTheOthers) {
  const std::vector<PairingAddress> all{{"local", "http://127.0.0.1:4310"},
                                        {"lan", "http://192.168.1.20:4310"},
                                        {"tailscale", "http://100.64.0.1:4310"}};
  // The base loses outer spaces and trailing slashes. Loopback is used only when nothing else is
  // listed.
  EXPECT_EQ(*kelmora_open_link("  https://app.example/base//  ", "AB CD", all),
            "https://app.example/base/open?u=192.168.1.20%3A4310&udid=AB%20CD&a=100.64.0.1%3A4310");
  const std::vector<PairingAddress> local_only{{"local", "http://127.0.0.1:4310"}};
  EXPECT_EQ(*kelmora_open_link("https://a", " x", local_only), "https://a/open?u=127.0.0.1%3A4310&udid=%20x");
  const std::vector<PairingAddress> v6{{"lan", "http://[fe80::1]:4310"}};
  EXPECT_EQ(*kelmora_open_link("https://a", "u", v6), "https://a/open?u=%5Bfe80%3A%3A1%5D%3A4310&udid=u");
}

TEST(LinksTest, AnEmptyBaseOrListIsRefused) {
  // The list is empty here as well, so the message shows that the base is checked first.
  for (const char* base : {"", "   ", "///", " // "})
    EXPECT_EQ(kelmora_open_link(base, "u", {}).error().message(), "link base URL must not be empty") << base;
  EXPECT_EQ(kelmora_open_link("https://a", "u", {}).error().message(), "No KelMora server address is available");
}

}  // namespace
}  // namespace kelmora::remote_access
