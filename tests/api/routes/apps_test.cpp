// The app routes: checks that come before any native call.
#include "api/routes/apps.hpp"

#include <future>

#include <gtest/gtest.h>

#include "accessibility/snapshot_cache.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes {
namespace {

// Builds the request as the handlers see it after routing, with the id already among the path
// parameters.
http::Request json_post(std::string udid, std::string body) {
  http::Request request;
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  request.body = std::move(body);
  request.params.emplace("udid", std::move(udid));
  return request;
}

// The generation of an id goes up by one with each request, even one that is then refused with
// 400. It is kept per id: the Android request below starts at 1, whatever UDID-1 has reached.
TEST(AppRoutes, EveryRequestForgetsTheSnapshotsBeforeItsChecks) {
  auto state = AppState::create(config::Config{});
  http::Response answer;
  auto respond = [&] { return http::Responder([&](http::Response r) { answer = std::move(r); }); };

  // A blank id counts as a missing one. This refusal is given inside the call, so `answer` can be
  // read on the next line.
  uninstall_app(state, json_post("UDID-1", R"({"bundleId":"  "})"), respond());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"Request body must include `bundleId`."})");
  EXPECT_EQ(state.accessibility_cache.generation("UDID-1"), 1u);

  install_app(state, json_post("UDID-1", R"({"appPath":"-rf.app"})"), respond());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(state.accessibility_cache.generation("UDID-1"), 2u);

  // The Android bridge refuses the path in its job on the blocking pool.
  state.blocking_pool = std::make_shared<runtime::BlockingPool>();
  // This answer comes from a pool thread, so the test waits on a promise. The generation is
  // checked before that wait, because the handler itself must have dropped the snapshots by the
  // time it returns.
  std::promise<http::Response> android;
  install_app(state, json_post("android:emulator-5554", R"({"appPath":"/tmp/A.app"})"),
              http::Responder([&](http::Response r) { android.set_value(std::move(r)); }));
  EXPECT_EQ(state.accessibility_cache.generation("android:emulator-5554"), 1u);
  const http::Response refused = android.get_future().get();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Android install expects an `.apk` path."})");
}

}  // namespace
}  // namespace kelmora::api::routes
