/*
 * Checks how a proxied target id alone yields the port it names, and which error an unusable id
 * gets. Also checks that a runtime record takes its values from a built target.
 */
#include "devtools/target_socket.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmora::devtools {
namespace {

// The port is the text between the prefix and the next dash or the end. It has to fit 16 bits, so
// 65535 is read and 65536 is refused; a leading plus and a zero are accepted.
TEST(ProxiedTargetPort, ReadFromTheIdentifierAlone) {
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"cdp-9222-page1", 9222}, {"cdp-9222", 9222}, {"cdp-+9222-x", 9222},
      {"metro-8081-abc", 8081}, {"cdp-0-x", 0},     {"cdp-65535-x", 65535},
  };
  for (const auto& [id, port] : ports) {
    auto read = proxied_target_port(id);
    ASSERT_TRUE(read.ok()) << id << ": " << read.error();
    EXPECT_EQ(read.value(), *port) << id;
  }
  // A known prefix with a bad number gets a different error from an unknown prefix.
  for (const char* id :
       {"cdp--1-x", "cdp-99999-x", "metro-", "cdp-", "cdp-+-x", "cdp-80a-x", "cdp- 80-x", "metro-65536"})
    EXPECT_EQ(proxied_target_port(id).error(), "Invalid proxied DevTools target id.") << id;
  // The prefix is matched by case and needs its dash.
  for (const char* id : {"kmi-5", "page-1", "metro", "Cdp-9222-x", ""})
    EXPECT_EQ(proxied_target_port(id).error(), "Not a proxied DevTools target id.") << id;
}

TEST(RuntimeFromTarget, CopiesTheFourFields) {
  const auto target =
      build_target("U", std::nullopt, {{"bundleIdentifier", "com.example.profile"}, {"bundleName", "Profile"}}, 4242,
                   "react-native");
  const auto runtime = runtime_from_target(target);
  EXPECT_EQ(runtime.id, "kmi-4242");
  EXPECT_EQ(runtime.title, target.title);
  EXPECT_EQ(runtime.url, target.url);
  EXPECT_EQ(runtime.process_identifier, 4242);
}

}  // namespace
}  // namespace kelmora::devtools
