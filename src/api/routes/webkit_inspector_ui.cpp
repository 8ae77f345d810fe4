/*
 * Serves the inspector front end from the root that the webkit code finds on this machine. The
 * redirect leads to the main page; the file handler then works on the blocking pool, finds the
 * root anew for each request and splits by path: the main page is read, checked and rewritten in
 * memory, and other paths go to the static file server.
 */
#include "api/routes/webkit_inspector_ui.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "api/error_response.hpp"
#include "runtime/blocking_pool.hpp"
#include "static_files/serve.hpp"
#include "text/utf8.hpp"
#include "webkit/frontend.hpp"

namespace kelmora::api::routes {

namespace {

constexpr std::string_view kWebkitUiPrefix = "/webkit-inspector-ui";
constexpr std::string_view kMainPage = "/webkit-inspector-ui/Main.html";
constexpr std::string_view kNoWebkitFrontend = "WebInspectorUI resources are not available on this Mac.";

// Gives the whole file, or nothing when it cannot be opened or is not valid UTF-8; the caller
// turns both into the same 404.
std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Strips trailing slashes and then compares exactly, case included:
// "/webkit-inspector-ui/Main.html//" matches, "/webkit-inspector-ui/main.html" does not.
bool names_main_page(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == kMainPage;
}

}  // namespace

void webkit_inspector_ui_redirect(const AppState&, http::Request, http::Responder respond) {
  auto response = http::Response::empty(307);
  // Only a path, so the browser stays on the scheme and host it used for the request.
  response.headers.add("location", kMainPage);
  respond(std::move(response));
}

http::Response webkit_inspector_ui_main_page(const std::filesystem::path& root, std::string_view method) {
  const bool head = method == "HEAD";
  // Checked before the disk is touched: a POST gets 405 even when the page is missing.
  if (!head && method != "GET") return http::Response::empty(405);
  auto text = read_utf8_text(root / "Main.html");
  if (!text) return http::Response::empty(404);
  try {
    http::Response response;
    response.body = webkit::inject_frontend_host(*text);
    response.headers.add("content-type", "text/html; charset=utf-8");
    response.headers.add("cache-control", "no-store, no-cache, must-revalidate, max-age=0");
    response.headers.add("pragma", "no-cache");
    response.headers.add("expires", "0");
    // HEAD announces the length a GET would send.
    response.headers.add("content-length", std::to_string(response.body.size()));
    // Must come after the length is taken, or HEAD would announce 0.
    if (head) std::string().swap(response.body);
    return response;
  } catch (const std::exception&) {
    // A failure while the page is rewritten or the answer is built ends here as a 500 and does not
    // escape into the pool's task.
    return http::Response::empty(500);
  }
}

void webkit_inspector_ui_file(const AppState& state, http::Request request, http::Responder respond) {
  auto shared = std::make_shared<const http::Request>(std::move(request));
  // Worked out before the task is queued, since the cancel function needs it as well: a cancelled
  // main page answers 404, another file 503.
  const bool main_page = names_main_page(shared->path);
  state.blocking_pool->spawn(
      [shared, main_page, respond] {
        auto root = webkit::webkit_inspector_ui_root();
        if (!root) return respond(error_response(error::AppError::not_found(kNoWebkitFrontend)));
        if (main_page) return respond(webkit_inspector_ui_main_page(*root, shared->method));
        respond(static_files::serve_static_under(*root, kWebkitUiPrefix, shared->method, shared->target));
      },
      [respond, main_page] {
        respond(main_page ? http::Response::empty(404) : http::Response::text(503, "The service is stopping."));
      });
}

}  // namespace kelmora::api::routes
