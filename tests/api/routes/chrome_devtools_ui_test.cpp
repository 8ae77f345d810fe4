// The DevTools front-end routes' own answers; tests/e2e/chrome_devtools_ui_test.py serves the
// npm front end through the whole service.
#include "api/routes/chrome_devtools_ui.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Route = void (*)(const AppState&, http::Request, http::Responder);

// Splits the target the way a server would: `path` ends before the first "?" and `query` stays
// empty when there is none. The wait at the end blocks until the route answers, and a second
// answer would throw, since a promise can be set once.
http::Response call(Route route, const AppState& state, std::string method, std::string target) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) request.query = target.substr(target.find('?') + 1);
  std::promise<http::Response> answered;
  route(state, std::move(request), http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
  return answered.get_future().get();
}

class ChromeDevToolsUiRoute : public ::testing::Test {
 protected:
  // The order of these members counts: the settings need the directory's path, and the state is
  // created while the settings are in force. They are destroyed in reverse, so the directory goes
  // last.
  kelmora::testing::TempDir root_;
  kelmora::testing::ScopedSettings settings_{env::Snapshot{{"KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT", root_.path().string()}}};
  AppState state_ = AppState::create(config::Config{});
};

// The location is the same for both targets, so a "ws" parameter on the bare prefix is lost and
// has to be given on the page's own address.
TEST_F(ChromeDevToolsUiRoute, TheBarePrefixRedirectsWithoutTheQuery) {
  for (auto target : {"/chrome-devtools-ui", "/chrome-devtools-ui?ws=127.0.0.1:1/x"}) {
    auto response = call(chrome_devtools_ui_redirect, state_, "GET", target);
    EXPECT_EQ(response.status, 307) << target;
    EXPECT_EQ(response.headers.get("location"), "/chrome-devtools-ui/inspector.html");
    EXPECT_EQ(response.body, "");
  }
}

// A directory counts as a root when it holds both inspector.html and
// entrypoints/inspector/inspector.js. With one of them missing, even the file that exists is
// answered with 404, here with a JSON body.
TEST_F(ChromeDevToolsUiRoute, WithoutARootFilesAreTheNotFoundError) {
  root_.write("inspector.html", "<html></html>");  // the other file is missing: no root
  auto response = call(chrome_devtools_ui_file, state_, "GET", "/chrome-devtools-ui/inspector.html");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(kelmora::json::parse_nlohmann(response.body),
            nlohmann::json({{"error", "Chrome DevTools frontend resources are not available."}}));
}

TEST_F(ChromeDevToolsUiRoute, FilesBelowTheRootAreServedUncached) {
  root_.write("inspector.html", "<html></html>");
  root_.write("entrypoints/inspector/inspector.js", "import './x.js';");
  auto page = call(chrome_devtools_ui_file, state_, "GET", "/chrome-devtools-ui/inspector.html?ws=127.0.0.1:1/x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html></html>");
  EXPECT_EQ(page.headers.get("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(page.headers.get("clear-site-data"), "\"cache\"");
  EXPECT_FALSE(page.headers.contains("set-cookie"));
  auto script = call(chrome_devtools_ui_file, state_, "GET", "/chrome-devtools-ui/entrypoints/inspector/inspector.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.get("pragma"), "no-cache");
  // With a root in place, errors have an empty body, unlike the JSON error above. A path with ".."
  // is refused as malformed with 400 instead of being looked up.
  for (auto [target, status] : {std::pair{"/chrome-devtools-ui/", 404}, {"/chrome-devtools-ui/none.js", 404},
                                {"/chrome-devtools-ui/../secret", 400}}) {
    auto bare = call(chrome_devtools_ui_file, state_, "GET", target);
    EXPECT_EQ(bare.status, status) << target;
    EXPECT_EQ(bare.body, "") << target;
  }
  EXPECT_EQ(call(chrome_devtools_ui_file, state_, "POST", "/chrome-devtools-ui/inspector.html").status, 405);
}

// Both refused files exist below a valid root, so the 404 comes from what they are and not from a
// missing file.
TEST_F(ChromeDevToolsUiRoute, OnlyTheUsersOwnFilesBelowTheRootAreServed) {
  root_.write("inspector.html", "<html></html>");
  root_.write("entrypoints/inspector/inspector.js", "import './x.js';");
  root_.write("planted.js", "planted");
  // Mode 0646 lets other users write to the file. That alone is enough to have it refused.
  ASSERT_EQ(::chmod((root_.path() / "planted.js").c_str(), 0646), 0);
  std::filesystem::create_symlink("/etc/passwd", root_.path() / "passwd.html");
  for (auto target : {"/chrome-devtools-ui/passwd.html", "/chrome-devtools-ui/planted.js"}) {
    auto answer = call(chrome_devtools_ui_file, state_, "GET", target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
  // The root itself still serves its pages: one refused file doesn't affect its neighbours.
  EXPECT_EQ(call(chrome_devtools_ui_file, state_, "GET", "/chrome-devtools-ui/inspector.html").status, 200);
}

}  // namespace
}  // namespace kelmora::api::routes
