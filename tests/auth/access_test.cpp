/*
 * Tests who may call the API and what the replies carry: token and loopback admission, the origin
 * allow list, CORS headers, the access cookie and the 401 body. Most tests run a table of rows
 * through one function and print the row's name or input on failure. The rows rely on the values
 * in sample_config, such as the token tok123 and port 4310. Settings changed with env::set apply
 * to the calls that follow, so the order of steps within a test matters.
 */
#include "auth/access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/token.hpp"
#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "sample_config.hpp"

namespace kelmora::auth {
namespace {

using testing::headers;
using testing::sample_config;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps repeated names as separate fields in the order given, which the row with two
// x-kelmora-token values depends on.
http::Headers to_headers(const Fields& fields) {
  http::Headers out;
  for (const auto& [name, value] : fields) out.add(name, value);
  return out;
}

// Runs admission in its two steps: presented_token picks the token out of the headers and query,
// then admit_api_request weighs it together with the method, the headers and the peer. Just the
// yes or no is kept, so the rows don't check the rest of the result.
bool api_request_authorized(const config::Config& config, std::string_view method, const http::Headers& headers,
                            bool loopback, std::optional<std::string_view> query) {
  return admit_api_request(config, method, headers, loopback, presented_token(config, headers, query)).authorized;
}

// Every test starts from an empty settings store, so KELMORA_ALLOWED_ORIGINS and
// KELMORA_WEB_APP_ORIGIN are unset unless a test sets them.
class AuthAccess : public ::testing::Test {
 protected:
  kelmora::testing::ScopedSettings settings_;
};

// One request and its expected outcome. The loopback flag stands for the peer's address, and an
// unset query means the request had no query string at all.
struct AdmissionCase {
  std::string name;
  std::string method;
  Fields headers;
  bool loopback;
  std::optional<std::string> query;
  bool admitted;
};

// The source of a token matters as much as its value. A wrong x-kelmora-token hides a correct
// bearer token, so a remote request with both is refused, yet a loopback peer with a good Host is
// still admitted. A correct cookie is different: with a foreign Origin it is refused even from
// loopback, while a wrong cookie falls through to the loopback rule.
TEST_F(AuthAccess, AdmissionFollowsHeaderQueryCookieThenLoopback) {
  const std::string local = "localhost:4310";
  const std::vector<AdmissionCase> cases{
      // header token admits on its own, whatever the peer, Host or Origin
      {"x-token", "POST", {{"x-kelmora-token", "tok123"}, {"Host", "evil.example"}, {"Origin", "https://evil.example"}}, false, {}, true},
      {"x-token trimmed", "GET", {{"x-kelmora-token", "  tok123\t"}}, false, {}, true},
      {"bearer", "GET", {{"Authorization", "Bearer tok123"}}, false, {}, true},
      {"bearer rest trimmed", "GET", {{"Authorization", " Bearer   tok123 "}}, false, {}, true},
      {"bearer small b", "GET", {{"Authorization", "bearer tok123"}}, false, {}, false},
      {"bearer without space", "GET", {{"Authorization", "Bearertok123"}}, false, {}, false},
      {"token is case-sensitive", "GET", {{"x-kelmora-token", "TOK123"}}, false, {}, false},
      {"token prefix", "GET", {{"x-kelmora-token", "tok12"}}, false, {}, false},
      {"wrong x-token hides bearer", "GET", {{"x-kelmora-token", "wrong"}, {"Authorization", "Bearer tok123"}}, false, {}, false},
      {"wrong x-token, bearer hidden, loopback admits", "GET",
       {{"x-kelmora-token", "wrong"}, {"Authorization", "Bearer tok123"}, {"Host", local}}, true, {}, true},
      {"blank x-token does not hide bearer", "GET", {{"x-kelmora-token", "   "}, {"Authorization", "Bearer tok123"}}, false, {}, true},
      {"non-text x-token does not hide bearer", "GET",
       {{"x-kelmora-token", "tok\x80"}, {"Authorization", "Bearer tok123"}}, false, {}, true},
      {"only first x-token value", "GET", {{"x-kelmora-token", "wrong"}, {"x-kelmora-token", "tok123"}}, false, {}, false},
      // query token
      {"query", "POST", {}, false, "kelmoraToken=tok123", true},
      {"query later piece", "GET", {}, false, "a=1&b&kelmoraToken=tok123", true},
      {"query piece without = skipped", "GET", {}, false, "kelmoraToken&kelmoraToken=tok123", true},
      {"query first piece decides", "GET", {}, false, "kelmoraToken=wrong&kelmoraToken=tok123", false},
      {"query not decoded", "GET", {}, false, "kelmoraToken=tok%31%32%33", false},
      {"query not trimmed", "GET", {}, false, "kelmoraToken=tok123%20", false},
      {"query name is exact", "GET", {}, false, "kelmoratoken=tok123", false},
      {"query value after first =", "GET", {}, false, "kelmoraToken==tok123", false},
      // cookie: admits only with an acceptable Origin and a Host naming the service
      {"cookie GET", "GET", {{"Cookie", "a=b; kelmora_token=tok123"}, {"Host", local}}, false, {}, true},
      {"cookie value trimmed", "GET", {{"Cookie", "kelmora_token= tok123 ;x=y"}, {"Host", local}}, false, {}, true},
      {"cookie on foreign Host", "GET", {{"Cookie", "kelmora_token=tok123"}, {"Host", "evil.example:4310"}}, false, {}, false},
      {"cookie without Host", "GET", {{"Cookie", "kelmora_token=tok123"}}, false, {}, false},
      {"cookie POST without Origin", "POST", {{"Cookie", "kelmora_token=tok123"}, {"Host", local}}, false, {}, false},
      {"cookie POST own Origin", "POST",
       {{"Cookie", "kelmora_token=tok123"}, {"Host", local}, {"Origin", "http://localhost:4310"}}, false, {}, true},
      {"cookie GET foreign Origin", "GET",
       {{"Cookie", "kelmora_token=tok123"}, {"Host", local}, {"Origin", "https://evil.example"}}, false, {}, false},
      {"cookie decides finally over loopback", "GET",
       {{"Cookie", "kelmora_token=tok123"}, {"Host", local}, {"Origin", "https://evil.example"}}, true, {}, false},
      {"cookie first piece decides", "GET", {{"Cookie", "kelmora_token=wrong; kelmora_token=tok123"}, {"Host", local}}, false, {}, false},
      {"wrong cookie falls to loopback", "GET", {{"Cookie", "kelmora_token=wrong"}, {"Host", local}}, true, {}, true},
      // no token: loopback peers only
      {"remote without token", "GET", {{"Host", local}}, false, {}, false},
      {"loopback GET", "GET", {{"Host", "127.0.0.1:4310"}}, true, {}, true},
      {"loopback HEAD", "HEAD", {{"Host", local}}, true, {}, true},
      {"loopback without Host", "GET", {}, true, {}, false},
      {"loopback foreign Origin", "GET", {{"Host", local}, {"Origin", "https://evil.example"}}, true, {}, false},
      {"loopback non-text Origin on GET", "GET", {{"Host", local}, {"Origin", "http://\x80"}}, true, {}, true},
      {"loopback non-text Origin on POST", "POST", {{"Host", local}, {"Origin", "http://\x80"}}, true, {}, false},
      {"loopback POST without Origin", "POST", {{"Host", local}}, true, {}, false},
      {"loopback POST own Origin", "POST", {{"Host", local}, {"Origin", "http://localhost:4310"}}, true, {}, true},
      {"loopback POST same-host Origin", "POST", {{"Host", local}, {"Origin", "http://LOCALHOST:4310"}}, true, {}, true},
      {"loopback POST other-host Origin", "POST", {{"Host", "127.0.0.1:4310"}, {"Origin", "http://LOCALHOST:4310"}}, true, {}, false},
      {"websocket from own client", "GET",
       {{"Host", "127.0.0.1:4310"}, {"Origin", "http://127.0.0.1:4310"}, {"Upgrade", "websocket"}}, true, {}, true},
      {"websocket from another site", "GET",
       {{"Host", "127.0.0.1:4310"}, {"Origin", "https://other.example"}, {"Upgrade", "websocket"}}, true, {}, false},
      // a page whose DNS name now points at 127.0.0.1: same-host Origin, foreign Host
      {"rebinding GET", "GET", {{"Host", "evil.example:4310"}, {"Origin", "http://evil.example:4310"}}, true, {}, false},
      {"rebinding POST", "POST", {{"Host", "evil.example:4310"}, {"Origin", "http://evil.example:4310"}}, true, {}, false},
  };
  auto config = sample_config();
  for (const auto& c : cases) {
    // Stays unset when the row has no query, which keeps "no query" apart from an empty one. The
    // view points into the row, which outlives the call.
    std::optional<std::string_view> query;
    if (c.query) query = *c.query;
    EXPECT_EQ(api_request_authorized(config, c.method, to_headers(c.headers), c.loopback, query), c.admitted) << c.name;
  }
}

// An empty presented token would equal an empty configured one in a plain comparison, which would
// let a request in without a secret. The peer is remote in both calls, so loopback cannot admit
// them.
TEST_F(AuthAccess, EmptyConfiguredTokenIsNeverMatched) {
  auto config = sample_config();
  config.access_token = "";
  EXPECT_FALSE(api_request_authorized(config, "GET", {}, false, std::string_view("kelmoraToken=")));
  EXPECT_FALSE(api_request_authorized(config, "GET", headers({{"Cookie", "kelmora_token="}}), false, std::nullopt));
}

TEST_F(AuthAccess, OriginAllowList) {
  auto config = sample_config();
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Origins are compared as whole strings: another port, upper case, a trailing slash or https in
  // place of http each make a listed origin fail. The text "null", which browsers send for opaque
  // origins, gets no special treatment.
  const std::vector<Case> defaults{
      {"http://192.168.1.20:4310", true},  // advertise host
      {"http://0.0.0.0:4310", true},       // bind address
      {"http://localhost:4310", true},
      {"http://127.0.0.1:4310", true},
      {"http://[::1]:4310", true},
      {"https://app.kelmora.dev", true},
      {"http://localhost:4311", false},
      {"http://LOCALHOST:4310", false},
      {"http://localhost:4310/", false},
      {"https://localhost:4310", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : defaults) EXPECT_EQ(origin_is_allowed(config, c.origin), c.allowed) << c.origin;

  // Entries are split at commas and trimmed. The blank entry between the two commas is dropped,
  // otherwise it would allow an empty Origin.
  env::set("KELMORA_ALLOWED_ORIGINS", " https://a.example , ,https://b.example ");
  EXPECT_TRUE(origin_is_allowed(config, "https://a.example"));
  EXPECT_TRUE(origin_is_allowed(config, "https://b.example"));
  EXPECT_FALSE(origin_is_allowed(config, "https://c.example"));
  EXPECT_FALSE(origin_is_allowed(config, ""));

  // A single * among the entries allows every origin, even "null".
  env::set("KELMORA_ALLOWED_ORIGINS", "https://a.example,*");
  EXPECT_TRUE(origin_is_allowed(config, "null"));
  // One bad byte discards the whole setting, including the valid * before it, so the list falls
  // back to its defaults.
  env::set("KELMORA_ALLOWED_ORIGINS", "*,\xff");  // not valid UTF-8: counts as unset
  EXPECT_FALSE(origin_is_allowed(config, "null"));
  env::unset("KELMORA_ALLOWED_ORIGINS");
  EXPECT_FALSE(origin_is_allowed(config, "https://a.example"));

  env::set("KELMORA_WEB_APP_ORIGIN", "https://web.example");
  EXPECT_TRUE(origin_is_allowed(config, "https://web.example"));
  EXPECT_FALSE(origin_is_allowed(config, "https://app.kelmora.dev"));
  // An empty value must not make an empty Origin match.
  env::set("KELMORA_WEB_APP_ORIGIN", "");
  EXPECT_FALSE(origin_is_allowed(config, ""));
}

TEST_F(AuthAccess, OriginAllowedWhenItNamesTheRequestHost) {
  auto config = sample_config();
  struct Case {
    std::string origin;
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"http://localhost:4310", std::nullopt, true},  // allow list needs no Host
      {"https://evil.example", std::nullopt, false},
      {"http://Mac.Example:8080", "mac.example:8080", true},
      {"https://mac.example./path", " MAC.EXAMPLE ", true},
      {"http://mac.example:8080", "mac.example", false},  // ports compared too
      {"http://mac.example", "mac.example:80", false},
      {"HTTP://mac.example", "mac.example", false},  // scheme in lower case only
      {"ftp://mac.example", "mac.example", false},
      {"http:/", "", false},  // too short
      {"http:///x", "", false},
      {"http:// /x", " ", false},
      {"http://a", "a", true},
      {"http://mac.example", "mac.example\x7f", false},  // non-text Host
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Leaves the header out for unset rows, since a missing Host and an empty one are separate
    // cases.
    if (c.host) h.add("Host", *c.host);
    EXPECT_EQ(origin_is_allowed_for_request(config, h, c.origin), c.allowed)
        << c.origin << " / " << c.host.value_or("<absent>");
  }
}

TEST_F(AuthAccess, CorsHeadersForAllowedOriginsInOrderReplacingEarlierValues) {
  auto config = sample_config();
  http::Response response;
  append_cors_headers(config, headers({{"Origin", "http://localhost:4310"}}), response);
  const Fields expected{
      {"Access-Control-Allow-Origin", "http://localhost:4310"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "content-type, authorization, x-kelmora-token, x-kelmora-filename"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Vary", "Origin"},
  };
  // Compares the complete field list, so an extra header, a missing one or a changed order fails
  // the test.
  EXPECT_EQ(response.headers.fields(), expected);

  http::Response decorated;
  decorated.headers.add("vary", "Accept");
  decorated.headers.add("access-control-allow-origin", "https://stale.example");
  decorated.headers.add("vary", "Cookie");
  append_cors_headers(config, headers({{"Origin", "http://localhost:4310"}}), decorated);
  // Three fields were there before and five are added, so plain appending would give eight. Five
  // means that both vary values and the stale origin were removed, with names matched regardless
  // of case.
  EXPECT_EQ(decorated.headers.fields().size(), 5u);
  EXPECT_EQ(decorated.headers.get("Vary"), std::optional<std::string_view>("Origin"));
  EXPECT_EQ(decorated.headers.get("Access-Control-Allow-Origin"), std::optional<std::string_view>("http://localhost:4310"));
}

// CORS is stricter than request admission: an Origin that merely names the request's own host gets
// no headers here, it has to be on the allow list. The private network header depends on that
// first, then on the request value being "true" in any letter case. The value is not trimmed, so
// "TRUE" counts and " true" does not.
TEST_F(AuthAccess, CorsHeadersOnlyForTextOriginsInTheAllowList) {
  auto config = sample_config();
  struct Case {
    std::string name;
    Fields request;
    bool cors;
    bool private_network;
  };
  const std::vector<Case> cases{
      {"no Origin", {}, false, false},
      {"foreign Origin", {{"Origin", "https://evil.example"}}, false, false},
      {"same host is not enough", {{"Origin", "http://mac.example"}, {"Host", "mac.example"}}, false, false},
      {"non-text Origin", {{"Origin", "http://localhost:4310\x01"}}, false, false},
      {"allowed", {{"Origin", "http://127.0.0.1:4310"}}, true, false},
      {"private network", {{"Origin", "http://127.0.0.1:4310"}, {"Access-Control-Request-Private-Network", "TRUE"}}, true, true},
      {"private network padded", {{"Origin", "http://127.0.0.1:4310"}, {"access-control-request-private-network", " true"}}, true, false},
      {"private network other word", {{"Origin", "http://127.0.0.1:4310"}, {"access-control-request-private-network", "yes"}}, true, false},
      {"private network, foreign Origin", {{"Origin", "https://evil.example"}, {"access-control-request-private-network", "true"}}, false, false},
  };
  for (const auto& c : cases) {
    http::Response response;
    append_cors_headers(config, to_headers(c.request), response);
    EXPECT_EQ(response.headers.contains("access-control-allow-origin"), c.cors) << c.name;
    // Comparing with an optional covers a missing header and a wrong value at once, as both differ
    // from "true".
    EXPECT_EQ(response.headers.get("access-control-allow-private-network") == std::optional<std::string_view>("true"),
              c.private_network)
        << c.name;
  }

  // Even with * allowed, the reply repeats the request's own Origin. Browsers reject a literal *
  // on responses that allow credentials.
  env::set("KELMORA_ALLOWED_ORIGINS", "*");
  http::Response response;
  append_cors_headers(config, headers({{"Origin", "null"}}), response);
  EXPECT_EQ(response.headers.get("access-control-allow-origin"), std::optional<std::string_view>("null"));
}

// Setting the cookie replaces an earlier Set-Cookie field, here old=1, and does not add a second
// one.
TEST_F(AuthAccess, AccessCookie) {
  http::Response response;
  response.headers.add("Set-Cookie", "old=1");
  append_access_cookie(response, "tok123");
  EXPECT_EQ(response.headers.fields(),
            (Fields{{"Set-Cookie", "kelmora_token=tok123; Path=/; HttpOnly; SameSite=Strict"}}));

  // A token that cannot stand in a header value leaves the response as it was, so the cookie from
  // the first call must survive both of these.
  append_access_cookie(response, "tok\n123");  // control character: nothing set, nothing replaced
  append_access_cookie(response, "tok\x7f");
  EXPECT_EQ(response.headers.get("set-cookie"),
            std::optional<std::string_view>("kelmora_token=tok123; Path=/; HttpOnly; SameSite=Strict"));

  // Tab is the control character that is accepted. A fresh response is used so that the field can
  // only come from this call.
  http::Response with_tab;
  append_access_cookie(with_tab, "a\tb");
  EXPECT_TRUE(with_tab.headers.contains("set-cookie"));
}

// The exact text fixes the alphabetical key order and the compact form, so adding or renaming a
// key in the reply means changing this string too. The serverId is computed with the same function
// the reply is expected to use, so its format is not fixed here.
TEST_F(AuthAccess, UnauthorizedBodyIdentifiesTheServerWithSortedKeys) {
  auto config = sample_config();
  auto response = unauthorized_response(config, headers({{"Origin", "http://localhost:4310"}}));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.headers.get("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(response.body,
            "{\"advertiseHost\":\"192.168.1.20\",\"error\":\"KelMora API access token is required.\","
            "\"hostId\":\"0123456789abcdef\",\"hostName\":\"Build-Mac\",\"httpPort\":4310,\"ok\":false,"
            "\"serverId\":\"" +
                server_identity_for_token("tok123") + "\",\"serverKind\":\"launchAgent\"}");
  // The reply goes to callers who have not shown a token, so the configured one must not appear
  // anywhere in the body.
  EXPECT_EQ(response.body.find("tok123"), std::string::npos);
  EXPECT_EQ(response.body.find("482913"), std::string::npos);
  // The refusal carries CORS headers too, since without them a browser would not let a page on an
  // allowed origin read the body. A foreign origin gets the refusal without them.
  EXPECT_EQ(response.headers.get("access-control-allow-origin"), std::optional<std::string_view>("http://localhost:4310"));

  EXPECT_FALSE(unauthorized_response(config, headers({{"Origin", "https://evil.example"}}))
                   .headers.contains("access-control-allow-origin"));
}

TEST_F(AuthAccess, LoopbackPeers) {
  struct Case {
    std::optional<std::string> address;
    bool loopback;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},  {"::ffff:127.0.0.1", false},
      {"10.0.0.1", false},        {"::", false},         {"0.0.0.0", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<net::SocketAddress> peer;
    // The parse result is dereferenced unchecked, so each address in the table has to be valid.
    // The port is the same for every row because only the address is under test.
    if (c.address) peer = net::SocketAddress{*net::IpAddress::parse(*c.address), 50000};
    EXPECT_EQ(peer_is_loopback(peer), c.loopback) << c.address.value_or("<none>");
  }
}

}  // namespace
}  // namespace kelmora::auth
