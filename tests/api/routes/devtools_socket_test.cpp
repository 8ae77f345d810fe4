/*
 * Checks which source name a session yields for Chrome DevTools, and how a socket session ends
 * when its target id names no process. The first part is a plain function of the session's source
 * list; the second hands its outcome to a callback.
 */
#include "api/routes/devtools_socket.hpp"

#include <gtest/gtest.h>

#include "support/service_config.hpp"

namespace kelmora::api::routes {
namespace {

TEST(ChromeDevToolsSource, ReactNativeWinsWhereverItStands) {
  // "react-native" beats "tesselweaver" in either order. Names are matched with case, so
  // "React-Native" yields nothing.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"swiftui", "react-native"}, "react-native"},
      {{"tesselweaver", "react-native"}, "react-native"},
      {{"react-native", "tesselweaver"}, "react-native"},
      {{"in-app-inspector", "tesselweaver"}, "tesselweaver"},
      {{"flutter"}, std::nullopt},
      {{"swiftui", "uikit", "in-app-inspector", "React-Native"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [sources, framework] : cases) {
    InspectorSession session;
    session.available_sources = sources;
    EXPECT_EQ(chrome_devtools_source_for_session(session), framework) << ::testing::PrintToString(sources);
  }
}

TEST(ChromeDevToolsSocketSession, IdentifiersThatNameNoProcess) {
  const auto state = AppState::create(kelmora::testing::router_test_config());
  // The prefix must be lower-case "kmi-" and the rest digits alone. Twenty nines are all digits
  // but exceed 64 bits, so they are refused too.
  for (const char* id :
       {"kmi-", "kmi-abc", "kmi-12x", "kmi-+", "kmi-99999999999999999999", "page-1", "KMI-5", "kmi- 5"}) {
    // Read straight after the call, so the refusal has to arrive before it returns, and without a
    // socket, which is null here.
    std::optional<error::Result<void, std::string>> end;
    chrome_devtools_socket_session(nullptr, state, "U", id,
                                   [&](error::Result<void, std::string> r) { end = std::move(r); });
    ASSERT_TRUE(end) << id;
    ASSERT_FALSE(end->ok()) << id;
    EXPECT_EQ(end->error(), "Invalid Chrome DevTools target id.") << id;
  }
}

}  // namespace
}  // namespace kelmora::api::routes
