/*
 * Pins down the texts from which DevTools targets are built, then the targets themselves. The
 * first tests cover coding, trimming, socket URLs and query filtering; the later ones feed JSON
 * records through the emulated, Chrome and Metro builders, which put those pieces together. The
 * last test serialises a whole discovery. Most expectations are literal strings, so a change in
 * escaping, fallback order or key order shows up here.
 */
#include "devtools/targets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;

const std::optional<std::string> kOrigin = "http://127.0.0.1:4310";
const std::optional<std::string> kNoOrigin;

// Each input runs through all three functions. Decoding is not a plain inverse of encoding: a plus
// decodes to a space, while a space is encoded as %20.
TEST(DevToolsText, PercentCodingAndPathSafeIds) {
  struct Case {
    std::string_view input, encoded, decoded, safe;
  };
  // An escape without two hex digits stays as written, and the result is not decoded again: in
  // "%%41" the first percent is kept and %41 becomes A, giving "%A". For ids, letters, digits,
  // dot, underscore and dash survive and the rest turns into dashes; a result that is empty or all
  // dashes becomes "target", so "--" is replaced but "-a-" is kept.
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc", "a b/c", "a-b-c"},
      {"-._~", "-._~", "-._~", "-._-"},
      {"\xC3\xA9", "%C3%A9", "\xC3\xA9", "target"},
      {"a+b", "a%2Bb", "a b", "a-b"},
      {"%41", "%2541", "A", "-41"},
      {"%4", "%254", "%4", "-4"},
      {"%zz", "%25zz", "%zz", "-zz"},
      {"%%41", "%25%2541", "%A", "--41"},
      {"page 1/2", "page%201%2F2", "page 1/2", "page-1-2"},
      {"--", "--", "--", "target"},
      {"-a-", "-a-", "-a-", "-a-"},
      {"", "", "", "target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(percent_encode_query_component(c.input), c.encoded);
    EXPECT_EQ(percent_decode_query_component(c.input), c.decoded);
    EXPECT_EQ(path_safe_id(c.input), c.safe);
  }
  // A decoded lone lead byte is not UTF-8.
  EXPECT_EQ(percent_decode_query_component("%C3"), "\xEF\xBF\xBD");
  // Escapes are joined into bytes before UTF-8 is checked, so C3 A9 forms one character while the
  // stray FF becomes a replacement character.
  EXPECT_EQ(percent_decode_query_component("x%C3%A9%FF"), "x\xC3\xA9\xEF\xBF\xBD");
  // Each character, not each byte, becomes one "-".
  EXPECT_EQ(path_safe_id("a\xC3\xA9" "b"), "a-b");
}

// The origin's scheme selects ws or wss. With no origin, an empty one or another scheme, the bare
// path is returned, and the frontend value of a bare path is that path unchanged.
TEST(DevToolsText, WebSocketUrlsAndKeyTexts) {
  EXPECT_EQ(websocket_url(std::string("https://h:1"), "/p"), "wss://h:1/p");
  EXPECT_EQ(websocket_url(std::string("http://h:1"), "/p"), "ws://h:1/p");
  EXPECT_EQ(websocket_url(std::string("ftp://h"), "/p"), "/p");
  EXPECT_EQ(websocket_url(std::string(""), "/p"), "/p");
  EXPECT_EQ(websocket_url(std::nullopt, "/p"), "/p");
  EXPECT_EQ(frontend_websocket_value("wss://h/p"), "h/p");
  EXPECT_EQ(frontend_websocket_value("/p"), "/p");

  // The bytes E2 80 83 are an em space, so trimming covers Unicode whitespace as well as ASCII.
  // Blank text, a non-string value, a missing key and a record that is no object all read as
  // absent.
  const Json record = {{"a", "  x \xE2\x80\x83"}, {"b", " \t"}, {"c", 3}, {"d", nullptr}};
  EXPECT_EQ(key_text(record, "a"), "x");
  EXPECT_EQ(key_text(record, "b"), std::nullopt);
  EXPECT_EQ(key_text(record, "c"), std::nullopt);
  EXPECT_EQ(key_text(record, "d"), std::nullopt);
  EXPECT_EQ(key_text(record, "missing"), std::nullopt);
  EXPECT_EQ(key_text(Json::array({"a"}), "a"), std::nullopt);
}

// The record's own socket URL comes first: an absolute one is kept, while a path or bare word is
// joined to the loopback port, so "abc" becomes "/abc" there. A blank one counts as missing and
// the id is used instead. With neither, Chrome has no socket, but Metro falls back to its
// inspector path.
TEST(DevToolsText, UpstreamSocketUrls) {
  struct Case {
    Json upstream;
    std::optional<std::string> chrome;
    std::string metro;
  };
  const Case cases[] = {
      {{{"webSocketDebuggerUrl", "wss://x/y"}, {"id", "i"}}, "wss://x/y", "wss://x/y"},
      {{{"webSocketDebuggerUrl", " /devtools/page/1 "}}, "ws://127.0.0.1:9229/devtools/page/1",
       "ws://127.0.0.1:9229/devtools/page/1"},
      {{{"webSocketDebuggerUrl", "abc"}}, "ws://127.0.0.1:9229/abc", "ws://127.0.0.1:9229/abc"},
      {{{"webSocketDebuggerUrl", " "}, {"id", "9d1c"}}, "ws://127.0.0.1:9229/devtools/page/9d1c",
       "ws://127.0.0.1:9229/devtools/page/9d1c"},
      {{{"url", "u"}, {"title", "t"}}, std::nullopt, "ws://127.0.0.1:9229/inspector/debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelmora::json::dump(c.upstream));
    EXPECT_EQ(chrome_inspector_websocket_debugger_url(9229, c.upstream), c.chrome);
    EXPECT_EQ(metro_websocket_debugger_url(9229, c.upstream), c.metro);
  }
}

// The scheme must be ws or wss, the host a loopback name compared without case, and the port
// written exactly as expected, so a missing port or "09229" is refused. Text before an @ is user
// information and not the host, hence the two cases where the right host and port stand in front
// of it.
TEST(DevToolsText, OnlyTheEndpointsOwnSocketIsRelayedTo) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:9229/devtools/page/1", true},
      {"ws://[::1]:9229/x?y=1", true},
      {"ws://LocalHost:9229/inspector/debug", true},
      {"wss://127.0.0.1:9229/x", true},
      {"ws://127.0.0.1:47999/evil", false},
      {"ws://127.0.0.1/x", false},
      {"ws://127.0.0.1:09229/x", false},
      {"ws://127.0.0.2:9229/x", false},
      {"ws://10.0.0.1:9229/x", false},
      {"ws://evil.example:9229/x", false},
      {"ws://localhost.evil.example:9229/x", false},
      {"ws://127.0.0.1:9229@evil.example:9229/x", false},
      {"ws://127.0.0.1:9229@127.0.0.1:47999/x", false},
      {"http://127.0.0.1:9229/x", false},
      {"ws://127.0.0.1:9229 /x", false},
      {"/devtools/page/1", false},
  };
  for (const auto& [url, relayed] : cases) EXPECT_EQ(names_loopback_endpoint(url, 9229), relayed) << url;
}

// The token parameter is dropped with or without a value, but only on a whole-name match:
// "kelmoraTokens" and a value that happens to equal the name stay. It is also removed from the
// encoded URL inside ws and wss.
TEST(DevToolsText, TheAccessTokenIsTakenOutOfForwardedQueries) {
  // This is the encoded form the ws parameter carries. When the token was the sole parameter of
  // that inner URL, its encoded question mark goes too; otherwise the remaining parameters are
  // kept.
  const std::string socket = "127.0.0.1%3A4310%2Fapi%2Fsimulators%2FU%2Fdevtools%2Ftargets%2Fmetro-8081-1%2Fsocket";
  const std::pair<std::string, std::string> cases[] = {
      {"a=b&kelmoraToken=T&c", "a=b&c"},
      {"kelmoraToken=T", ""},
      {"kelmoraToken&kelmoraTokens=1&x=kelmoraToken", "kelmoraTokens=1&x=kelmoraToken"},
      {"ws=" + socket + "%3FkelmoraToken%3DT&page=1", "ws=" + socket + "&page=1"},
      {"wss=" + socket + "%3Fa%3D1%26kelmoraToken%3DT", "wss=" + socket + "%3Fa%3D1"},
      // Values without a token stay as written, encoding included.
      {"ws=" + socket + "%3Fdevice%3Dd1&x=%20", "ws=" + socket + "%3Fdevice%3Dd1&x=%20"},
      {"a&&b=", "a&&b="},
  };
  for (const auto& [query, forwarded] : cases) EXPECT_EQ(query_without_access_token(query), forwarded) << query;
}

// The id is built from the process number, and the title joins the framework's display name to the
// app name.
TEST(DevToolsTargets, EmulatedTarget) {
  const Json info = {{"bundleName", "Maps"}, {"bundleIdentifier", "com.example.maps"}};
  const auto target = build_target("U", kOrigin, info, 4242, "react-native");
  // An ordered object is used because the comparison is on dumped text, so the order of the keys
  // is checked along with their values.
  const nlohmann::ordered_json expected = {
      {"id", "kmi-4242"},
      {"title", "React Native: Maps"},
      {"type", "page"},
      {"url", "kelmora://com.example.maps"},
      {"description", "KelMora React Native inspector target"},
      {"devtoolsFrontendUrl",
       "/chrome-devtools-ui/inspector.html?ws=127.0.0.1:4310/api/simulators/U/devtools/targets/kmi-4242/socket"},
      {"webSocketDebuggerUrl", "ws://127.0.0.1:4310/api/simulators/U/devtools/targets/kmi-4242/socket"},
      {"source", "react-native"},
      {"processIdentifier", 4242},
      {"bundleIdentifier", "com.example.maps"},
      {"appName", "Maps"},
  };
  EXPECT_EQ(kelmora::json::dump(to_json(target)), kelmora::json::dump(expected));

  // Without bundle data the process number stands in for both name and URL, and an unlisted
  // framework is shown as "App". Without an origin both URLs hold the bare socket path.
  const auto bare = build_target("U", std::nullopt, Json::object(), 4242, "flutter");
  EXPECT_EQ(bare.title, "App: Process 4242");
  EXPECT_EQ(bare.url, "kelmora://process/4242");
  EXPECT_EQ(bare.bundle_identifier, std::nullopt);
  EXPECT_EQ(bare.app_name, "Process 4242");
  EXPECT_EQ(bare.web_socket_debugger_url, "/api/simulators/U/devtools/targets/kmi-4242/socket");
  EXPECT_EQ(bare.devtools_frontend_url,
            "/chrome-devtools-ui/inspector.html?ws=/api/simulators/U/devtools/targets/kmi-4242/socket");

  // The bundle identifier serves as the app name when no name is given. The https origin gives a
  // wss socket, but the frontend's ws value leaves the scheme out.
  const auto secure = build_target("U", std::string("https://h"), {{"bundleIdentifier", "b"}}, 1, "in-app-inspector");
  EXPECT_EQ(secure.web_socket_debugger_url, "wss://h/api/simulators/U/devtools/targets/kmi-1/socket");
  EXPECT_EQ(secure.devtools_frontend_url, "/chrome-devtools-ui/inspector.html?ws=h/api/simulators/U/devtools/targets/kmi-1/socket");
  EXPECT_EQ(secure.title, "UIKit: b");
  EXPECT_EQ(secure.app_name, "b");

  // Framework keys are matched by case, so "SwiftUI" is not recognised and gets the general name.
  for (auto [framework, display] : {std::pair{"swiftui", "SwiftUI"}, {"chrome-inspector", "Chrome Inspector"},
                                    {"react-native-metro", "React Native Metro"}, {"tesselweaver", "TesselWeaver"},
                                    {"SwiftUI", "App"}})
    EXPECT_EQ(framework_display_name(framework), display) << framework;
}

// Chrome targets carry the port in their id, which is how the port can be read back from the id
// later. They belong to no known process, so the process number is zero.
TEST(DevToolsTargets, ChromeInspectorTargets) {
  const auto page = build_chrome_inspector_target("U", kOrigin, 9229, {{"id", "9d1c"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->id, "cdp-9229-9d1c");
  EXPECT_EQ(page->type, "page");
  EXPECT_EQ(page->source, "chrome-inspector");
  EXPECT_EQ(page->process_identifier, 0);
  EXPECT_EQ(to_json(*page)["bundleIdentifier"], nullptr);
  EXPECT_EQ(to_json(*page)["appName"], nullptr);
  EXPECT_EQ(page->web_socket_debugger_url, "ws://127.0.0.1:4310/api/simulators/U/devtools/targets/cdp-9229-9d1c/socket");
  // The ws value is percent-encoded here, whereas the emulated target above writes it plainly.
  EXPECT_EQ(page->devtools_frontend_url,
            "/chrome-devtools-ui/inspector.html?ws=127.0.0.1%3A4310%2Fapi%2Fsimulators%2FU%2Fdevtools%2Ftargets%2F"
            "cdp-9229-9d1c%2Fsocket");

  // A record with neither a socket URL nor an id gives nothing to connect to, so no target is
  // built, even if it has a url and a title.
  EXPECT_FALSE(build_chrome_inspector_target("U", kOrigin, 9222, {{"url", "http://a"}, {"title", "t"}}));
  EXPECT_FALSE(build_chrome_inspector_target("U", kOrigin, 9222, Json::array()));

  EXPECT_EQ(build_chrome_inspector_target("U", kOrigin, 9222, {{"id", "page 1/2"}})->id, "cdp-9222-page-1-2");
  EXPECT_EQ(build_chrome_inspector_target("U", kOrigin, 9222, {{"id", "\xC3\xA9"}})->id, "cdp-9222-target");

  // The displayed url keeps the raw id "p/1", while the socket path uses the path-safe "p-1",
  // since a slash would split the route.
  const auto bare = build_chrome_inspector_target("U", kNoOrigin, 9222, {{"id", "p/1"}});
  EXPECT_EQ(bare->title, "DevTools target on 127.0.0.1:9222");
  EXPECT_EQ(bare->url, "devtools://127.0.0.1:9222/p/1");
  EXPECT_EQ(bare->description, "Chrome DevTools target on 127.0.0.1:9222");
  EXPECT_EQ(bare->web_socket_debugger_url, "/api/simulators/U/devtools/targets/cdp-9222-p-1/socket");

  // The raw id falls back to the socket URL; the title to the url.
  const auto by_socket = build_chrome_inspector_target(
      "U", kNoOrigin, 9222, {{"webSocketDebuggerUrl", "ws://127.0.0.1:9222/x"}, {"url", "http://a/"}, {"type", "node"}});
  // Colon and slashes are replaced one by one, so "://" turns into three dashes while the dots of
  // the host remain.
  EXPECT_EQ(by_socket->id, "cdp-9222-ws---127.0.0.1-9222-x");
  EXPECT_EQ(by_socket->title, "http://a/");
  EXPECT_EQ(by_socket->type, "node");
}

// Unlike Chrome, Metro yields a target even for an empty record, with every text filled from
// defaults.
TEST(DevToolsTargets, MetroTargets) {
  const auto bare = build_metro_target("U", kOrigin, std::nullopt, 8081, Json::object());
  const std::string socket = "ws://127.0.0.1:4310/api/simulators/U/devtools/targets/metro-8081-target/socket";
  const std::string encoded_ws = percent_encode_query_component(frontend_websocket_value(socket));
  EXPECT_EQ(bare.id, "metro-8081-target");
  EXPECT_EQ(bare.title, "React Native");
  EXPECT_EQ(bare.description, "React Native Metro DevTools target");
  EXPECT_EQ(bare.type, "node");
  EXPECT_EQ(bare.url, "metro://U/target");
  EXPECT_EQ(bare.app_name, "React Native");
  EXPECT_EQ(bare.bundle_identifier, std::nullopt);
  EXPECT_EQ(bare.source, "react-native-metro");
  EXPECT_EQ(bare.web_socket_debugger_url, socket);
  EXPECT_EQ(bare.devtools_frontend_url, "/api/metro/8081/debugger-frontend/rn_fusebox.html?ws=" + encoded_ws);

  const auto app = build_metro_target("U", kOrigin, std::nullopt, 8081,
                                      {{"id", "d1-3"}, {"appId", "com.example.app"}, {"title", "Hermes"}});
  // With an app id the url is made of the app id and the udid; without one, as above, it is made
  // of the udid and the target id.
  EXPECT_EQ(app.url, "metro://com.example.app/U");
  EXPECT_EQ(app.bundle_identifier, "com.example.app");
  EXPECT_EQ(app.app_name, "com.example.app");
  EXPECT_EQ(app.title, "Hermes");
  // The app id is the title when the record has none, ahead of the general "React Native".
  EXPECT_EQ(build_metro_target("U", kOrigin, std::nullopt, 8081, {{"appId", "a"}}).title, "a");

  // The token is trimmed and then percent-encoded, so the inner space becomes %20 and the plus
  // %2B. A token of whitespace alone adds no parameter.
  EXPECT_EQ(build_metro_target("U", kOrigin, std::string(" t o+k "), 8081, Json::object()).web_socket_debugger_url,
            socket + "?kelmoraToken=t%20o%2Bk");
  EXPECT_EQ(build_metro_target("U", kOrigin, std::string(" \t"), 8081, Json::object()).web_socket_debugger_url, socket);
}

// The frontend reported by Metro is rewritten to go through the service's own route, with the
// proxied socket as the first parameter in place of the upstream one.
TEST(DevToolsTargets, MetroFrontendUrls) {
  const std::string socket = "ws://127.0.0.1:4310/api/simulators/U/devtools/targets/metro-8081-p/socket";
  const std::string base = "/api/metro/8081/debugger-frontend/rn_fusebox.html?ws=" +
                           percent_encode_query_component(frontend_websocket_value(socket));
  // Decoded, this value is a socket URL whose own query holds device=d1 and page=3. Those two
  // would be lost with the replaced socket, so they are carried over as outer parameters.
  const std::string metro_ws = "ws=127.0.0.1%3A8081%2Finspector%2Fdebug%3Fdevice%3Dd1%26page%3D3";
  struct Case {
    std::string frontend;
    std::string expected;
  };
  // Paths under debugger-frontend and rozenite are kept; another path falls back to the default
  // page but keeps its query, as x=1 shows. Upstream ws and wss values and empty parts are
  // dropped. An outer device=x wins over the inner device=d1, while page=3 is still added. An ftp
  // URL is ignored altogether.
  const Case cases[] = {
      {"http://127.0.0.1:8081/debugger-frontend/rn_fusebox.html?" + metro_ws + "&unstable_enableNetworkPanel=true",
       base + "&unstable_enableNetworkPanel=true&device=d1&page=3"},
      {"http://127.0.0.1:8081/debugger-frontend/rn_fusebox.html?" + metro_ws + "&device=x",
       base + "&device=x&page=3"},
      {"/rozenite/index.html?a=1&&wss=zz", "/api/metro/8081/rozenite/index.html?ws=" +
                                               percent_encode_query_component(frontend_websocket_value(socket)) + "&a=1"},
      {"http://127.0.0.1:8081/other/app.html?x=1", base + "&x=1"},
      {"http://127.0.0.1:8081", base},
      {"https://h/debugger-frontend/x.html?", "/api/metro/8081/debugger-frontend/x.html?ws=" +
                                                  percent_encode_query_component(frontend_websocket_value(socket))},
      {"ftp://h/debugger-frontend/x.html", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frontend);
    const auto target =
        build_metro_target("U", kOrigin, std::nullopt, 8081, {{"id", "p"}, {"devtoolsFrontendUrl", c.frontend}});
    EXPECT_EQ(target.devtools_frontend_url, c.expected);
  }
}

TEST(DevToolsTargets, MetroFrontendMetadata) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only ws and wss values are searched, so the device inside q is ignored, and repeated names are
  // all kept. Decoding the ws value once leaves a%20b, which is encoded again to a%2520b so that
  // the pair's second half can be appended to a query as it stands.
  EXPECT_EQ(metro_frontend_metadata_params("ws=h%2Fx%3Fdevice%3Da%2520b%26other%3D1%26page%3D2&wss=h%3Fpage%3D9&q=h%3Fdevice%3Dz"),
            (Pairs{{"device", "device=a%2520b"}, {"page", "page=2"}, {"page", "page=9"}}));
  // A socket value without a query, and parameters without a value, contribute nothing.
  EXPECT_EQ(metro_frontend_metadata_params("ws=h%2Fno-query&ws&x"), Pairs{});
  EXPECT_EQ(metro_frontend_metadata_params(""), Pairs{});
}

TEST(DevToolsTargets, DiscoveryJson) {
  ChromeDevToolsTargetDiscovery discovery{"U", {build_metro_target("U", kNoOrigin, std::nullopt, 8081, Json::object())},
                                          {"w"}, std::nullopt};
  auto out = to_json(discovery);
  // The first 28 characters reach just past the first target's "id" key, which pins the key order
  // without spelling out the whole target.
  EXPECT_EQ(kelmora::json::dump(out).substr(0, 28), R"({"udid":"U","targets":[{"id")");
  EXPECT_EQ(out["warnings"], nlohmann::ordered_json::array({"w"}));
  EXPECT_FALSE(out.contains("foregroundApp"));

  discovery.targets.clear();
  // The absent bundle identifier is left out of the object, just as an absent foreground app
  // leaves out its whole key.
  discovery.foreground_app = ForegroundApp{7, std::nullopt, std::string("A")};
  EXPECT_EQ(kelmora::json::dump(to_json(discovery)),
            R"({"udid":"U","targets":[],"warnings":["w"],"foregroundApp":{"processIdentifier":7,"appName":"A"}})");
}

}  // namespace
}  // namespace kelmora::devtools
