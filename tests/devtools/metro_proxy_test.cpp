// The Metro proxy's path test, path encoding and asset rewrite.
#include "devtools/metro_proxy.hpp"

#include <gtest/gtest.h>

namespace kelmora::devtools {
namespace {

// A ".." counts only as a whole segment: "/a/.." is refused, while the "..." in "/a/./b/.../c." is
// an ordinary name. A space and bytes above 0x7F pass here because the encoder escapes them later;
// control bytes and 0x7F do not.
TEST(MetroProxyPath, RefusesWhatCouldLeaveTheBundlerRoot) {
  // The NUL case gives its length, 4, because a plain literal would end at the NUL and be tested
  // as "/a".
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/index.bundle", true},
      {"/assets/my image.png", true},
      {"/a/./b/.../c.", true},
      {"/caf\xC3\xA9.js", true},
      {"/a/", true},
      {"", false},
      {"index.bundle", false},
      {"//host/x", false},
      {"/a/../b", false},
      {"/..", false},
      {"/a/..", false},
      {"/a\\b", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7f", false},
      {"/a\tb", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_metro_proxy_path(path), safe) << path;
}

TEST(MetroProxyPath, EncodesBytesOutsideThePathCharacters) {
  EXPECT_EQ(encode_metro_proxy_path("/assets/my image.png"), "/assets/my%20image.png");
  // A "%" is escaped too, so the function takes a decoded path: one already holding "%20" would
  // come out with "%2520".
  EXPECT_EQ(encode_metro_proxy_path("/a?b#c%d"), "/a%3Fb%23c%25d");
  // Escaping works byte by byte with uppercase hex, so the two UTF-8 bytes of one letter become
  // "%C3%A9".
  EXPECT_EQ(encode_metro_proxy_path("/caf\xC3\xA9\"<>"), "/caf%C3%A9%22%3C%3E");
  EXPECT_EQ(encode_metro_proxy_path("/-._~!$&'()*+,;=:@/Az09"), "/-._~!$&'()*+,;=:@/Az09");
}

TEST(MetroProxyRewrite, ReplacesLoopbackOriginsAndPrefixesMarkers) {
  // A marker is prefixed at the start of the text or after a character such as "=", "(", "{" or a
  // quote, and not after "a" or ")". In the replaced origin case the marker follows the port's
  // digit, so it does not get a second prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8081/index.bundle?platform=ios", "/api/metro/8081/index.bundle?platform=ios"},
      {"x http://127.0.0.1:8081", "x /api/metro/8081"},
      {"http://[::1]:8081/status", "/api/metro/8081/status"},
      {"http://localhost:80810/x", "/api/metro/80810/x"},
      {"http://localhost:8081/debugger-frontend/x", "/api/metro/8081/debugger-frontend/x"},
      {"https://localhost:8081/x, ws://localhost:8081/inspector/debug, http://localhost:9090/x",
       "https://localhost:8081/x, ws://localhost:8081/inspector/debug, http://localhost:9090/x"},
      {"=/debugger-frontend/rn_fusebox.html", "=/api/metro/8081/debugger-frontend/rn_fusebox.html"},
      {"(/rozenite/x.js", "(/api/metro/8081/rozenite/x.js"},
      {"/rozenite/x.js", "/api/metro/8081/rozenite/x.js"},
      {"a/rozenite/x and )/rozenite/x", "a/rozenite/x and )/rozenite/x"},
      {"src=\"/debugger-frontend/a.js\" {/rozenite/b}", "src=\"/api/metro/8081/debugger-frontend/a.js\" {/api/metro/8081/rozenite/b}"},
      {"/debugger-frontend", "/debugger-frontend"},
  };
  // The ".js" path makes each body count as text without a media type, which leaves the
  // replacement as the one thing under test.
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_metro_proxy_asset(8081, "/x.js", std::nullopt, in), out) << in;
}

TEST(MetroProxyRewrite, TextIsTheExtensionsOrTheMediaTypes) {
  const std::string body = "http://localhost:8081/a";
  const std::string rewritten = "/api/metro/8081/a";
  struct Case {
    std::string path;
    std::optional<std::string> type;
    bool text;
  };
  // Either sign is enough: "/main.JS" is text despite "image/png". The query and a trailing slash
  // are dropped before the extension is read, and "/.map" is a name without one. Media types lose
  // case, outer spaces and parameters, then must match whole, so "application/jsonp" is not taken
  // for JSON.
  const Case cases[] = {
      {"/main.JS", "image/png", true},
      {"/index.bundle.js?platform=ios", std::nullopt, true},
      {"/style.css", std::nullopt, true},
      {"/app.mjs", std::nullopt, true},
      {"/page.html/", std::nullopt, true},
      {"/.map", std::nullopt, false},
      {"/data", " Text/Plain; charset=utf-8", true},
      {"/data", "application/manifest+json", true},
      {"/data", "APPLICATION/JAVASCRIPT", true},
      {"/data", "application/jsonp", false},
      {"/data", "application/json5", false},
      {"/assets/logo.png", "image/png", false},
      {"/index.bundle", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    EXPECT_EQ(rewrite_metro_proxy_asset(8081, c.path, type, body), c.text ? rewritten : body) << c.path;
  }
  // Path and type both say text here, yet a body that is not valid UTF-8 comes back byte for byte.
  const std::string not_utf8 = "http://localhost:8081/\xff";
  EXPECT_EQ(rewrite_metro_proxy_asset(8081, "/a.js", "text/javascript", not_utf8), not_utf8);
}

TEST(MetroProxyRewrite, HtmlIsTheExtensionOrTheMediaType) {
  EXPECT_TRUE(is_metro_document_asset("/debugger-frontend/rn_fusebox.HTML?x=1", std::nullopt));
  EXPECT_TRUE(is_metro_document_asset("/", "Text/HTML; charset=UTF-8"));
  EXPECT_FALSE(is_metro_document_asset("/index.bundle", "application/javascript"));
  // Neither ".htm" nor "text/plain" makes a document.
  EXPECT_FALSE(is_metro_document_asset("/x.htm", "text/plain"));
}

}  // namespace
}  // namespace kelmora::devtools
