// The front-end routes' own answers, handler by handler; the whole service is driven by
// tests/e2e/webkit_inspector_ui_test.py.
#include "api/routes/webkit_inspector_ui.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"
#include "webkit/frontend.hpp"

namespace kelmora::api::routes {
namespace {

// Calls the file route without a server. The query is cut from the path but stays in the target,
// and the wait on the future covers a handler that answers from another thread.
http::Response call(const AppState& state, std::string method, std::string target) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  std::promise<http::Response> answered;
  webkit_inspector_ui_file(state, std::move(request),
                           http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
  return answered.get_future().get();
}

// Points the platform root at an empty temporary directory, so a test sees only the files it
// writes there and not those of the machine it runs on. The variable is set in the constructor's
// body, after state_ has been created, so the tests cannot rely on a root read during creation.
class WebInspectorUiRoute : public ::testing::Test {
 protected:
  WebInspectorUiRoute() { env::set("KELMORA_PLATFORM_ROOT", overlay_.path().string()); }

  //! The second candidate in the overlay.
  std::filesystem::path lay_out_root() {
    // The candidate's leading slash is dropped because joining an absolute path with "/" would
    // discard the overlay and point at the real file system.
    return overlay_.path() / std::string(webkit::kWebInspectorUiCandidates[1]).substr(1);
  }
  void write_main_html(const std::string& content) {
    overlay_.write(std::string(webkit::kWebInspectorUiCandidates[1]).substr(1) + "/Main.html", content);
  }

  kelmora::testing::ScopedSettings settings_;
  kelmora::testing::TempDir overlay_;
  AppState state_ = AppState::create(config::Config{});
};

TEST_F(WebInspectorUiRoute, WithoutARootEveryPathIsTheNotFoundError) {
  // Nothing has been written to the overlay, so no candidate exists. The page, another file and a
  // path with a trailing slash must all get the same JSON error.
  for (auto target : {"/webkit-inspector-ui/Main.html", "/webkit-inspector-ui/Main.js", "/webkit-inspector-ui/x/"}) {
    auto response = call(state_, "GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.headers.get("content-type"), "application/json") << target;
    EXPECT_EQ(kelmora::json::parse_nlohmann(response.body),
              nlohmann::json({{"error", "WebInspectorUI resources are not available on this Mac."}}))
        << target;
  }
}

TEST_F(WebInspectorUiRoute, MainHtmlThatIsNotUtf8IsNotFoundWithoutABody) {
  // The byte 0xff cannot occur in UTF-8. The root does exist here, so this 404 is bare, without
  // the JSON error that is given when there is no root.
  write_main_html("<html>\xff</html>");
  auto response = call(state_, "GET", "/webkit-inspector-ui/Main.html");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.headers.empty());
}

TEST_F(WebInspectorUiRoute, MainHtmlTakesOnlyGetAndHead) {
  write_main_html("<script src=\"Main.js\"></script>");
  for (auto method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    // The trailing slash still leads to the main page, and the file is there, so only the method
    // can be the cause of the 405.
    auto response = call(state_, method, "/webkit-inspector-ui/Main.html/");
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_TRUE(response.body.empty()) << method;
  }
  // Both calls go straight to the page function with the root given, which makes the two answers
  // directly comparable.
  auto head = webkit_inspector_ui_main_page(lay_out_root(), "HEAD");
  auto get = webkit_inspector_ui_main_page(lay_out_root(), "GET");
  ASSERT_EQ(get.status, 200);
  // The expected page comes from the injection function itself, so this checks that the route
  // applies it, not what it inserts.
  EXPECT_EQ(get.body, webkit::inject_frontend_host("<script src=\"Main.js\"></script>"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD must describe the body that GET would send: the same headers, with the length of the page
  // after injection and not 0.
  EXPECT_EQ(head.headers.fields(), get.headers.fields());
  EXPECT_EQ(head.headers.get("content-length"), std::to_string(get.body.size()));
}

TEST_F(WebInspectorUiRoute, MainHtmlWithoutTheTagIsServedAsItIsWithTheHtmlHeaders) {
  // The lowercase "main.js" is not the tag that the injection looks for, so the page has to come
  // back byte for byte and still with status 200.
  write_main_html("<html><script src=\"main.js\"></script></html>");
  // The query plays no part in choosing the file; the page is found by its path alone.
  auto response = call(state_, "GET", "/webkit-inspector-ui/Main.html?ws=127.0.0.1:1/x");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<html><script src=\"main.js\"></script></html>");
  EXPECT_EQ(response.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.headers.get("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
}

}  // namespace
}  // namespace kelmora::api::routes
