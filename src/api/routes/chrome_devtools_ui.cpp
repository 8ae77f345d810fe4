/*
 * Serves the DevTools front end in two steps: the bare path redirects to the entry page, and paths
 * below it are read from disk. File requests do their disk work on the blocking pool, and the
 * response is sent from there.
 */
#include "api/routes/chrome_devtools_ui.hpp"

#include <memory>

#include "api/error_response.hpp"
#include "devtools/frontend_root.hpp"
#include "runtime/blocking_pool.hpp"
#include "static_files/serve.hpp"

namespace kelmora::api::routes {

namespace {

constexpr std::string_view kChromeUiPrefix = "/chrome-devtools-ui";
// Must stay below `kChromeUiPrefix`, or the redirect would lead outside the file route.
constexpr std::string_view kEntryPage = "/chrome-devtools-ui/inspector.html";
constexpr std::string_view kNoChromeFrontend = "Chrome DevTools frontend resources are not available.";

}  // namespace

void chrome_devtools_ui_redirect(const AppState&, http::Request, http::Responder respond) {
  auto response = http::Response::empty(307);
  response.headers.add("location", kEntryPage);
  respond(std::move(response));
}

void chrome_devtools_ui_file(const AppState& state, http::Request request, http::Responder respond) {
  // Sharing the request keeps the closure copyable and its copies cheap, and keeps the method and
  // target alive until the task runs.
  auto shared = std::make_shared<const http::Request>(std::move(request));
  state.blocking_pool->spawn(
      [shared, respond] {
        auto root = devtools::chrome_devtools_frontend_root();
        if (!root) return respond(error_response(error::AppError::not_found(std::string(kNoChromeFrontend))));
        // Served on the service's origin: only files that are this user's, below the root itself.
        respond(static_files::serve_static_under(*root, kChromeUiPrefix, shared->method, shared->target,
                                                 static_files::FileRule::owned_below_root));
      },
      [respond] { respond(http::Response::text(503, "The service is stopping.")); });
}

}  // namespace kelmora::api::routes
