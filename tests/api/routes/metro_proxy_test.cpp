// The Metro proxy routes against the raw loopback endpoint: what goes upstream, what comes back,
// and what never leaves the service.
#include "api/routes/metro_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devtools/endpoint_registry.hpp"
#include "devtools/raw_endpoint.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;
using devtools::testing::RawEndpoint;

// Refusals are compared with this as parsed JSON, so whitespace and key order in the body do not
// matter.
const Json kNotAvailable = {{"error", "Metro resource is not available through the proxy."}};

// Runs the proxy routes against a live loopback endpoint. The endpoint appends what it reads to
// requests.jsonl in dir_, and upstream() reads that file back, so a test can check both the answer
// and what was sent. The constructor notes the endpoint's port in the devtools registry; without
// that the proxy would answer its not-available error, as the unseen port in
// RefusesWithoutConnecting shows.
class MetroProxyRoute : public ::testing::Test {
 protected:
  MetroProxyRoute() : endpoint_({"--log", (dir_.path() / "requests.jsonl").string()}) {
    state_.devtools_endpoints->note(endpoint_.port());
  }

  //! The route for `target` ("/api/metro/{port}…" with "{port}" as given).
  http::Response call(std::string method, std::string target, std::string body = {}, http::Headers headers = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    // A target without "?" leaves the query untouched, while a bare trailing "?" assigns an empty
    // one. The "/x/echo?" case depends on that difference, because its "?" must survive to the
    // upstream target.
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.headers = std::move(headers);
    request.body = std::move(body);
    // The router's parameters: the port segment and the decoded rest.
    const std::string rest = request.path.substr(request.path.find('/', 5) + 1);
    // The search from index 5 skips "/api/" and finds the slash after the route's name, so
    // "/api/metro/8081/a/b" leaves "8081/a/b": port "8081", path "a/b". The longer
    // "/api/metro-frontend/" prefix is cut the same way.
    const auto slash = rest.find('/');
    request.params["port"] = rest.substr(0, slash);
    if (slash != std::string::npos) request.params["path"] = rest.substr(slash + 1);
    // The handler may answer from another thread. Blocking on the future turns that into a plain
    // return value and keeps the promise, which the responder captures by reference, alive until
    // it has been set.
    std::promise<http::Response> answered;
    // With nothing after the port there is no "path" parameter, and the root handler takes the
    // request instead of the asset handler.
    auto route = slash == std::string::npos ? metro_proxy_root : metro_proxy_asset;
    route(state_, std::move(request), http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
    return answered.get_future().get();
  }
  std::string metro(std::string_view rest) const { return fmt::format("/api/metro/{}{}", endpoint_.port(), rest); }

  //! The requests the endpoint has read so far.
  std::vector<Json> upstream() const {
    // The log is read afresh on each call, one JSON document per line. A log that does not exist
    // yet gives an empty list rather than an error.
    std::vector<Json> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(kelmora::json::parse_nlohmann(line));
    return out;
  }

  // The order of these members matters: endpoint_ is constructed with a path inside dir_, so dir_
  // has to come first, and it is also destroyed last.
  kelmora::testing::TempDir dir_;
  RawEndpoint endpoint_;
  AppState state_ = AppState::create(config::Config{});
};

TEST_F(MetroProxyRoute, TextAnswersComeBackRewrittenAndDecoded) {
  const auto port = endpoint_.port();
  // Both scripts must give this same text. The HTTP addresses become proxy paths, while the
  // WebSocket address keeps its host and port and does not go through the proxy.
  const std::string expected = fmt::format(
      "fetch(\"/api/metro/{0}/index.bundle?platform=ios\");\nconst a = \"/api/metro/{0}/debugger-frontend/rn_fusebox.html\";\n"
      "const b = \"ws://localhost:{0}/inspector/debug\";\n",
      port);
  // The chunked answer has to arrive with its framing removed, so a transfer-encoding header must
  // not remain to describe a body that is no longer chunked.
  for (auto path : {"/bundle-js", "/chunked-js"}) {
    auto response = call("GET", metro(path));
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, expected) << path;
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    EXPECT_FALSE(response.headers.contains("transfer-encoding"));
    EXPECT_FALSE(response.headers.contains("content-security-policy"));
  }
  EXPECT_EQ(call("GET", metro("/chunked-js")).headers.get("content-type"), "application/javascript; charset=UTF-8");

  // Pages fetched under the metro-frontend prefix still get their links rewritten to /api/metro/,
  // so what they load comes through the plain proxy route.
  auto page = call("GET", fmt::format("/api/metro-frontend/{}/page-html", port));
  EXPECT_EQ(page.body, fmt::format("<script src=\"/api/metro/{0}/debugger-frontend/x.js\"></script><a href=\"/api/metro/{0}/y\">",
                                   port));
  EXPECT_EQ(page.headers.get("content-security-policy"), kMetroHtmlPolicy);

  // The PNG signature holds a byte that is not valid UTF-8 as well as CR and LF, so any text
  // handling or rewriting of binary answers would show here.
  auto png = call("GET", metro("/assets/png"));
  EXPECT_EQ(png.body, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.headers.get("content-type"), "image/png");
}

// Whatever a browser would render as a document runs sandboxed, not with the service's origin:
// scripts in SVG or XHTML, and answers without a media type, which browsers sniff.
TEST(MetroProxyAnswer, EveryDocumentABrowserMayRenderIsSandboxed) {
  // Each pair is a media type, or none at all, and whether the sandbox policy must be present.
  const std::pair<std::optional<std::string>, bool> types[] = {
      {"text/html; charset=utf-8", true}, {"image/svg+xml", true},     {"application/xhtml+xml", true},
      {"text/xml", true},                 {"application/xml", true},   {std::nullopt, true},
      {"unknown/unknown", true},          {"application/javascript", false}, {"application/json", false},
      {"image/png", false},               {"text/css", false},         {"text/plain", false},
  };
  for (const auto& [type, sandboxed] : types) {
    // The answer is built directly, without an endpoint. Path, status and body stay the same for
    // each row, so only the media type can decide the outcome.
    auto response = metro_proxy_answer(8081, "/asset", devtools::MetroResource{200, type, "<svg onload=x()>"});
    EXPECT_EQ(response.headers.contains("content-security-policy"), sandboxed) << type.value_or("(none)");
  }
  // text/plain gets no policy in the table above, but a path ending in .html brings it back: the
  // path counts as well as the type.
  EXPECT_EQ(metro_proxy_answer(8081, "/page.html", devtools::MetroResource{200, "text/plain", ""})
                .headers.get("content-security-policy"),
            kMetroHtmlPolicy);
}

TEST_F(MetroProxyRoute, UpstreamStatusesPassAndUnreadableOnesAreBadGateway) {
  // An upstream 404 keeps its own status and body, and the body is still rewritten. This differs
  // from the proxy's own 404, which carries the JSON error.
  auto missing = call("GET", metro("/not-found"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, fmt::format("nothing at /api/metro/{}/x", endpoint_.port()));
  auto unreadable = call("GET", metro("/one-word"));
  EXPECT_EQ(unreadable.status, 502);
  EXPECT_EQ(unreadable.body, "plain words");
  // A content type that cannot be passed on gives a bare 500: neither the upstream body nor any
  // header comes through.
  auto bad_type = call("GET", metro("/bad-content-type"));
  EXPECT_EQ(bad_type.status, 500);
  EXPECT_EQ(bad_type.body, "");
  EXPECT_TRUE(bad_type.headers.empty());
}

TEST_F(MetroProxyRoute, FailuresAreTheNotAvailableError) {
  // Broken chunk framing and a body one byte over the limit both end as the JSON 404, not as a
  // partial 200.
  for (auto path : {"/broken-chunks", "/size-32m-plus1"}) {
    auto response = call("GET", metro(path));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(kelmora::json::parse_nlohmann(response.body), kNotAvailable) << path;
  }
  // The limit itself is still accepted. 32 << 20 is 33554432, so the body must be longer than
  // 33554232 bytes.
  auto exact = call("GET", metro("/size-32m"));
  EXPECT_EQ(exact.status, 200);
  EXPECT_GT(exact.body.size(), (std::size_t{32} << 20) - 200);
}

TEST_F(MetroProxyRoute, SendsTheCheckedPathEncodedWithTheRawQuery) {
  // Each pair is the part after the port and the target expected upstream. In the last row the
  // path's space becomes %20 and its lone % becomes %25, while the query's %20 stays as it is and
  // is not encoded twice.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/index.bundle?platform=ios&dev=true", "/index.bundle?platform=ios&dev=true"},
      {"/x/echo?", "/x/echo?"},
      {"/assets/my image%.png?a=%20", "/assets/my%20image%25.png?a=%20"},
  };
  for (const auto& [rest, target] : cases) {
    // The echo scenario answers whatever the path; the target shows in the log.
    (void)call("GET", metro(rest));
    // back() on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(upstream().empty());
    EXPECT_EQ(upstream().back()["target"], target) << rest;
  }
  (void)call("GET", fmt::format("/api/metro-frontend/{}/index.bundle?platform=ios&dev=true", endpoint_.port()));
  EXPECT_EQ(upstream().back()["target"], "/index.bundle?platform=ios&dev=true");
  // The headers are compared as an array of pairs, so their order and number are fixed too. Host
  // names the loopback address and port.
  EXPECT_EQ(upstream().back()["headers"],
            kelmora::json::parse_nlohmann(fmt::format(R"([["Host","127.0.0.1:{}"],["Accept","*/*"],["Connection","close"]])", endpoint_.port())));
}

TEST_F(MetroProxyRoute, ForwardsABodyWithItsTypeOnly) {
  http::Headers json_type;
  json_type.set("content-type", "application/json");
  json_type.set("x-other", "not forwarded");
  auto posted = call("POST", metro("/echo"), R"({"a":1})", json_type);
  ASSERT_EQ(posted.status, 200);
  const auto echoed = kelmora::json::parse_nlohmann(posted.body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["body"], R"({"a":1})");
  // The body {"a":1} is 7 bytes long, hence Content-Length 7. x-other is absent, since the content
  // type is the one client header passed on.
  EXPECT_EQ(echoed["headers"], kelmora::json::parse_nlohmann(fmt::format(R"([["Host","127.0.0.1:{}"],["Accept","*/*"],["Connection","close"],
                                                           ["Content-Length","7"],["Content-Type","application/json"]])",
                                                       endpoint_.port())));
  // No body: neither length nor type; a type that is not header text is not forwarded.
  EXPECT_EQ(kelmora::json::parse_nlohmann(call("POST", metro("/echo"), "", json_type).body)["headers"].size(), 3u);
  // The count of 4 below is the three fixed headers plus Content-Length; the \x80 byte keeps the
  // content type out, but the body is still sent.
  http::Headers odd_type;
  odd_type.set("content-type", "text/plain\x80");
  EXPECT_EQ(kelmora::json::parse_nlohmann(call("POST", metro("/echo"), "x", odd_type).body)["headers"].size(), 4u);

  // HEAD goes upstream as HEAD, not as a GET whose body is dropped, and the answer keeps the
  // content type.
  auto head = call("HEAD", metro("/bundle-js"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("content-type"), "application/javascript");
  EXPECT_EQ(upstream().back()["method"], "HEAD");
}

TEST_F(MetroProxyRoute, RefusesWithoutConnecting) {
  // The first three rows fail on the method. The others fail on the path: a parent segment, a
  // leading double slash, a backslash and a line break.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"PUT", metro("/echo")},     {"DELETE", metro("/echo")},  {"PATCH", metro("/echo")},
      {"GET", metro("/a/../b")},   {"GET", metro("//host/x")},  {"GET", metro("/a\\b")},
      {"GET", metro("/a\nb")},
  };
  for (const auto& [method, target] : refused) {
    auto response = call(method, target);
    EXPECT_EQ(response.status, 404) << method << " " << target;
    EXPECT_EQ(kelmora::json::parse_nlohmann(response.body), kNotAvailable);
  }
  // A port that no discovery has seen, although the endpoint there would answer.
  RawEndpoint unseen;
  auto response = call("GET", fmt::format("/api/metro/{}/echo", unseen.port()));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(kelmora::json::parse_nlohmann(response.body), kNotAvailable);
  // The log belongs to endpoint_, whose port is known, so its being empty shows that the refusals
  // above came before any connection to it.
  EXPECT_TRUE(upstream().empty());
}

TEST_F(MetroProxyRoute, APortThatIsNoNumberIsThePathRejection) {
  // One value is not a number, one is above 65535, the largest 16-bit port, and one is negative.
  // All three get a plain-text 400 rather than the JSON 404 for refused resources.
  for (auto port : {"abc", "70000", "-1"}) {
    auto response = call("GET", fmt::format("/api/metro/{}/echo", port));
    EXPECT_EQ(response.status, 400) << port;
    EXPECT_EQ(response.body, fmt::format("Invalid URL: Cannot parse `{}` to a `u16`", port));
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace kelmora::api::routes
