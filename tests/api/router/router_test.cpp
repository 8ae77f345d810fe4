/*
 * Checks the route table and the router built from it, from authentication through method matching
 * and device lookup to the handler's answer. A test builds a request, asks the router for a plan,
 * which carries the body limit and deadline, and then may run the plan's handler to get the
 * response. The fixture backs the router with a made-up device list that tests can change between
 * requests, and counts how often that list is read.
 */
#include "api/router/router.hpp"

#include "api/router/auth_layer.hpp"
#include "app_state/simulator_inventory.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "support/service_config.hpp"

namespace kelmora::api::routes {
namespace {

// Rows whose handlers belong to areas that have not landed yet. Remove a row here when its
// handler lands; the list must end empty.
const std::set<int> kExpectedMissing = {};

TEST(RouteTable, ListsTheRowsStillMissing) {
  // The sets must be equal, so the test fails both when a row loses its handler and when a row
  // listed above has gained one.
  std::set<int> missing;
  std::string listing;
  for (const auto& row : missing_routes()) {
    missing.insert(row.number);
    listing += std::to_string(row.number) + " " + std::string(row.method) + " " + std::string(row.path) + " (" +
               std::string(row.owner) + ")\n";
  }
  EXPECT_EQ(missing, kExpectedMissing) << "missing rows:\n" << listing;
}

TEST(RouteTable, HasSixtyTwoMethodPathPairsOnFiftySixPaths) {
  // Sets count distinct values: a path with two methods adds two pairs but one path, so 62 - 56 =
  // 6 pairs are further methods on paths already counted.
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& row : kRouteTable) {
    paths.insert(row.path);
    pairs.insert({row.method, row.path});
  }
  EXPECT_EQ(pairs.size(), 62u);
  EXPECT_EQ(paths.size(), 56u);
}

struct RoutedAnswer {
  std::size_t body_limit;
  http::Response response;
};

// Sends requests through a router whose devices the test controls. Members are built in
// declaration order, which matters here: `router_` is built last, from `devices_`, and `settings_`
// is in place before both and destroyed after them.
class RouterTest : public ::testing::Test {
 protected:
  kelmora::testing::ScopedSettings settings_;

  // Splits the target into path and query, plans the request, runs the handler and blocks until
  // the answer comes. `/api/health?a=b` gives the path `/api/health` and the query `a=b`; without
  // a `?` the query stays unset.
  RoutedAnswer send(std::string method, std::string target, http::Headers headers = {}, bool loopback = true,
                    std::string body = {}) {
    http::Request request;
    request.body = std::move(body);
    request.method = std::move(method);
    request.target = target;
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    // A loopback peer is admitted without the token only when the host fits too, so a default is
    // filled in; a test that sets its own host keeps it.
    if (!headers.contains("host")) headers.set("host", "127.0.0.1:4310");
    request.headers = std::move(headers);
    request.peer = net::SocketAddress{loopback ? net::IpAddress::loopback_v4() : *net::IpAddress::parse("10.1.2.3"), 5000};
    // Planning must come first, because the request is moved into the handler below.
    auto plan = router_->plan(request);
    // Device routes may answer from another thread, once the device is looked up.
    auto answered = std::make_shared<std::promise<http::Response>>();
    // The callback owns a share of the promise, so the promise stays alive while another thread is
    // still inside set_value after get() has returned here. A second answer would make set_value
    // throw.
    auto response = answered->get_future();
    plan.handler(std::move(request), http::Responder([answered](http::Response r) { answered->set_value(std::move(r)); }));
    if (response.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "no answer in time";
    return {plan.body_limit, response.get()};
  }

  // The simulators the inventory lists, and how many listings it has run.
  struct Devices {
    std::mutex mutex;
    app_state::SimulatorInventory::List list;
    int listings = 0;
    // Replaces a device with the same id, so a second call can boot one that was shut down. The
    // inventory's cached list doesn't change until it lists again.
    void put(std::string udid, std::string name, bool booted) {
      std::lock_guard lock(mutex);
      std::erase_if(list, [&](const auto& s) { return s.udid == udid; });
      native::bridge::Simulator simulator;
      simulator.udid = std::move(udid);
      simulator.name = std::move(name);
      simulator.state = booted ? "Booted" : "Shutdown";
      simulator.is_booted = booted;
      list.push_back(std::move(simulator));
    }
  };
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();

  static AppState state_over(std::shared_ptr<Devices> devices) {
    auto state = AppState::create(kelmora::testing::router_test_config());
    // Replaces the inventory of the new state before a router is built on it. The lambda shares
    // ownership of the devices, so the list lives as long as the inventory can ask for it.
    state.simulator_inventory = std::make_shared<app_state::SimulatorInventory>([devices](app_state::SimulatorInventory::Done done) {
      app_state::SimulatorInventory::List list;
      {
        std::lock_guard lock(devices->mutex);
        ++devices->listings;
        list = devices->list;
      }
      // Runs after the lock is released, since the mutex isn't recursive and a continuation that
      // came back to `put` or `listings` would deadlock.
      done(std::move(list));
    }, [] { return std::chrono::steady_clock::time_point{}; });  // a list never goes stale of itself
    return state;
  }

  int listings() {
    std::lock_guard lock(devices_->mutex);
    return devices_->listings;
  }

  // Status 299 is expected of nothing else in these tests, so it proves that the fallback
  // answered.
  std::shared_ptr<Router> router_ = router(state_over(devices_), [](http::Request, http::Responder respond) {
    respond(http::Response::text(299, "fallback"));
  });
};

TEST_F(RouterTest, UnmatchedPathsGoToTheFallbackWithoutAuthentication) {
  // The peer is not loopback and has no token, which on `/api/health` gives 401, so 299 shows that
  // authentication didn't stop the request. A trailing slash or an extra segment is enough to miss
  // a route.
  for (const char* target : {"/", "/api/simulators/", "/api/healthz", "/api/health/x"}) {
    auto answer = send("GET", target, {}, /*loopback=*/false);
    EXPECT_EQ(answer.response.status, 299) << target;
    EXPECT_EQ(answer.body_limit, 0u) << target;
  }
}

TEST_F(RouterTest, EachRowsBodyLimitComesWithItsPlan) {
  for (const auto& row : kRouteTable)
    if (row.path != "/api/simulators/{udid}/install-upload") EXPECT_EQ(row.body_limit, kDefaultBodyLimit) << row.path;
  // The device list is empty, so the answer is the lookup's 404, but the plan has the upload limit
  // already.
  auto upload = send("POST", "/api/simulators/UDID-1/install-upload?kelmoraToken=secret-token");
  EXPECT_EQ(upload.body_limit, kInstallUploadBodyLimit);
  EXPECT_EQ(upload.response.status, 404);
  EXPECT_EQ(upload.response.body, R"({"error":"Unknown device UDID-1. Run `kelmora list` to see the available devices."})");
  EXPECT_EQ(send("POST", "/api/simulators/UDID-1/install?kelmoraToken=secret-token").body_limit, kDefaultBodyLimit);
}

TEST_F(RouterTest, RoutesAdmittedWithoutATokenTakeTheirBodyQuickly) {
  for (const auto& row : kRouteTable)
    EXPECT_EQ(row.body_deadline, exempt_from_token(row.path) ? std::optional(kTokenFreeBodyDeadline) : std::nullopt)
        << row.path;
  // Built by hand because `send` returns only the body limit and the response, not the deadline.
  // Checking a plan as well as the table shows that the value is carried over.
  http::Request pair;
  pair.method = "POST";
  pair.target = pair.path = "/api/pair";
  pair.headers.set("host", "127.0.0.1:4310");
  pair.peer = net::SocketAddress{net::IpAddress::loopback_v4(), 5000};
  EXPECT_EQ(router_->plan(pair).body_deadline, kTokenFreeBodyDeadline);
  EXPECT_EQ(kTokenFreeBodyDeadline, std::chrono::seconds(10));
}

// The server holds requests without the token to a budget of their own: every plan that runs a
// route or the fallback says whether its request presents the token in a place admission reads.
// Answers the authentication layer gives at once hold nothing and are never refused for it.
TEST_F(RouterTest, PlansTellWhetherTheRequestPresentsTheToken) {
  // `token_free` is false for two reasons: the request presents the right token, or the
  // authentication layer answers at once, as for OPTIONS or the cases marked with a status. A
  // wrong token counts as none, so that case is true.
  struct Case {
    const char* target;
    std::vector<std::pair<const char*, const char*>> headers;
    bool token_free;
    const char* method = "GET";
    bool loopback = true;
  };
  const std::vector<Case> cases = {
      {"/api/health", {}, true},
      {"/api/health", {}, false, "OPTIONS"},
      {"/api/health", {}, false, "GET", false},  // 401
      {"/api/health", {}, false, "DELETE"},      // 405
      {"/api/inspector/poll", {}, false, "GET", false},  // 403
      {"/api/health", {{"x-kelmora-token", "secret-token"}}, false},
      {"/api/health", {{"authorization", "Bearer secret-token"}}, false},
      {"/api/health?kelmoraToken=secret-token", {}, false},
      {"/api/simulators/UDID-1/control", {{"cookie", "a=b; kelmora_token=secret-token"}}, false},
      {"/api/health", {{"x-kelmora-token", "wrong"}, {"cookie", "kelmora_token=wrong"}}, true},
      {"/api/pair", {}, true, "POST"},
      {"/api/inspector/poll", {}, true},
      {"/", {}, true},
      {"/", {{"x-kelmora-token", "secret-token"}}, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    std::string_view target = c.target;
    request.path = std::string(target.substr(0, target.find('?')));
    if (target.find('?') != std::string_view::npos) request.query = std::string(target.substr(target.find('?') + 1));
    request.headers.set("host", "127.0.0.1:4310");
    for (const auto& [name, value] : c.headers) request.headers.set(name, value);
    request.peer = net::SocketAddress{c.loopback ? net::IpAddress::loopback_v4() : *net::IpAddress::parse("10.1.2.3"), 5000};
    EXPECT_EQ(router_->plan(request).token_free, c.token_free)
        << c.method << " " << c.target << " with " << c.headers.size() << " headers";
  }
}

TEST_F(RouterTest, AnUploadThatCouldNotBeBufferedIsAnsweredLikeAnyOtherBody) {
  http::Request request;
  request.method = "POST";
  request.path = "/api/simulators/UDID-1/install-upload";
  request.query = "kelmoraToken=secret-token";
  request.target = request.path + "?" + *request.query;
  request.headers.set("host", "127.0.0.1:4310");
  request.peer = net::SocketAddress{net::IpAddress::loopback_v4(), 5000};
  // The device list is empty here, so 413 rather than 404 shows that the body error is answered
  // before the device lookup.
  request.body_error = http::BodyError{true, "length limit exceeded"};
  auto plan = router_->plan(request);
  http::Response answer;
  // `answer` is captured by reference and read right after the call, which relies on the handler
  // answering before it returns.
  plan.handler(std::move(request), http::Responder([&](http::Response r) { answer = std::move(r); }));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(RouterTest, WrongMethodIs405WithAllowAndCorsInsideTheAuthLayer) {
  http::Headers headers;
  headers.set("origin", "http://127.0.0.1:4310");
  // The loopback request passes authentication and then finds no DELETE row. The 405 goes back out
  // through the layer, which adds the origin and cookie headers.
  auto answer = send("DELETE", "/api/health", headers);
  EXPECT_EQ(answer.response.status, 405);
  EXPECT_EQ(answer.response.headers.get("allow").value_or(""), "GET,HEAD");
  EXPECT_EQ(answer.response.headers.get("access-control-allow-origin").value_or(""), "http://127.0.0.1:4310");
  EXPECT_TRUE(answer.response.headers.get("set-cookie").has_value());

  // Authentication runs before method matching.
  EXPECT_EQ(send("DELETE", "/api/health", {}, /*loopback=*/false).response.status, 401);
}

TEST_F(RouterTest, PreflightIsAnsweredByTheLayerEvenForTheExemptPath) {
  http::Headers allowed;
  allowed.set("origin", "http://localhost:4310");
  auto answer = send("OPTIONS", "/api/pair", allowed, /*loopback=*/false);
  EXPECT_EQ(answer.response.status, 204);
  EXPECT_EQ(answer.response.headers.get("access-control-allow-methods").value_or(""), "GET, POST, OPTIONS");

  http::Headers other;
  other.set("origin", "https://elsewhere.example");
  // The status is 204 for a foreign origin too; the missing allow-origin header is what makes a
  // browser block the real request.
  auto refused = send("OPTIONS", "/api/health", other);
  EXPECT_EQ(refused.response.status, 204);
  EXPECT_FALSE(refused.response.headers.contains("access-control-allow-origin"));
}

TEST_F(RouterTest, HealthIsAdmittedForLoopbackAndTokenHolders) {
  auto loopback = send("GET", "/api/health");
  EXPECT_EQ(loopback.response.status, 200);
  EXPECT_EQ(loopback.body_limit, kDefaultBodyLimit);
  EXPECT_EQ(loopback.response.headers.get("set-cookie").value_or(""),
            "kelmora_token=secret-token; Path=/; HttpOnly; SameSite=Strict");

  EXPECT_EQ(send("GET", "/api/health", {}, false).response.status, 401);
  EXPECT_EQ(send("GET", "/api/health?kelmoraToken=secret-token", {}, false).response.status, 200);
  auto lan = send("GET", "/api/health?kelmoraToken=secret-token", {}, false);
  EXPECT_FALSE(lan.response.headers.contains("set-cookie"));

  http::Headers foreign_host;
  // The peer is still loopback here, so the 401 comes from the host name alone.
  foreign_host.set("host", "rebound.example:4310");
  auto rebound = send("GET", "/api/health", foreign_host);
  EXPECT_EQ(rebound.response.status, 401);
  EXPECT_FALSE(rebound.response.headers.contains("set-cookie"));
}

// Every route with a device in its path looks the device up before its handler runs: an id in
// no inventory is 404, a shut-down device is 409 on the routes that drive it, and the other
// routes (and a booted device) reach their handler. A cached list that lacks the device, or shows
// it shut down, is listed afresh before a refusal.
TEST_F(RouterTest, DeviceRoutesLookTheirDeviceUpFirst) {
  devices_->put("OFF-1", "Off Phone", false);
  devices_->put("ON-1", "On Phone", true);
  const std::string upload = "/install-upload?kelmoraToken=secret-token";
  const std::string stop = "/screen-recording/R/stop?kelmoraToken=secret-token";
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/simulators/NOPE" + upload, 404,
       R"({"error":"Unknown device NOPE. Run `kelmora list` to see the available devices."})"},
      {"/api/simulators/NOPE" + stop, 404,
       R"({"error":"Unknown device NOPE. Run `kelmora list` to see the available devices."})"},
      {"/api/simulators/OFF-1" + upload, 409,
       R"({"error":"Device \"Off Phone\" (OFF-1) is Shutdown: boot it first with `kelmora boot OFF-1`."})"},
      // Ids match byte for byte.
      {"/api/simulators/on-1" + upload, 404,
       R"({"error":"Unknown device on-1. Run `kelmora list` to see the available devices."})"},
      // The handlers' own answers.
      {"/api/simulators/ON-1" + upload, 400, R"({"error":"Uploaded app file is empty."})"},
      {"/api/simulators/OFF-1" + stop, 500, R"({"error":"No active simulator screen recording matched that ID."})"},
  };
  for (const auto& c : cases) {
    // Each body is empty, so a 400 from upload and the 500 from stop show that the request got
    // past the lookup to the handler.
    auto answer = send("POST", c.target);
    EXPECT_EQ(answer.response.status, c.status) << c.target;
    EXPECT_EQ(answer.response.body, c.body) << c.target;
  }

  // Created, and booted, after the list was cached: found by the fresh listing.
  const int before = listings();
  devices_->put("NEW-1", "New Phone", true);
  EXPECT_EQ(send("POST", "/api/simulators/NEW-1" + upload).response.status, 400);
  devices_->put("OFF-1", "Off Phone", true);
  EXPECT_EQ(send("POST", "/api/simulators/OFF-1" + upload).response.status, 400);
  // One listing for NEW-1, which the cached list lacked, and one for OFF-1, which it showed as
  // shut down: `before` + 2.
  EXPECT_EQ(listings(), before + 2);
  // A device the fresh list shows is served from the cache again.
  EXPECT_EQ(send("POST", "/api/simulators/OFF-1" + upload).response.status, 400);
  EXPECT_EQ(listings(), before + 2);
}

TEST_F(RouterTest, TheInAppInspectorRouteRefusesABadMethodBeforeItLooksTheDeviceUp) {
  const std::string path = "/inspector/request?kelmoraToken=secret-token";
  http::Headers json;
  json.set("content-type", "application/json");
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The device is unknown in each case, so the status tells how far the request got: 400 for a
  // method refused by name, 422 for a body without a method, and 404 only once ` Runtime.ping `,
  // accepted despite its spaces, reaches the lookup.
  const Case cases[] = {
      {"/api/simulators/NOPE" + path, R"({"method":"DOM.getDocument"})", 400,
       R"({"error":"Unsupported inspector proxy method `DOM.getDocument`."})"},
      {"/api/simulators/NOPE" + path, R"({"params":{}})", 422, ""},
      {"/api/simulators/NOPE" + path, R"({"method":" Runtime.ping "})", 404,
       R"({"error":"Unknown device NOPE. Run `kelmora list` to see the available devices."})"},
  };
  for (const auto& c : cases) {
    auto answer = send("POST", c.target, json, true, c.body);
    EXPECT_EQ(answer.response.status, c.status) << c.body;
    if (!c.answer.empty()) EXPECT_EQ(answer.response.body, c.answer) << c.body;
  }
}

}  // namespace
}  // namespace kelmora::api::routes
