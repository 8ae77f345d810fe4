#pragma once
// The WebKit inspector front end under /webkit-inspector-ui: Main.html with this service's host
// injected, every other file as the framework has it.
#include <filesystem>
#include <string_view>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! GET /webkit-inspector-ui: 307 to "/webkit-inspector-ui/Main.html" (the query is not carried).
void webkit_inspector_ui_redirect(const AppState& state, http::Request request, http::Responder respond);

//! GET /webkit-inspector-ui/{*path}: 404 JSON without a front-end root; Main.html (trailing
//! slashes allowed) rewritten; anything else from the static files below the root. Files are
//! read on the blocking pool.
void webkit_inspector_ui_file(const AppState& state, http::Request request, http::Responder respond);

//! The answer for Main.html under `root` to `method`: 405 but for GET and HEAD, 404 when it is
//! not readable UTF-8 text, else 200 (HEAD: the same headers, no body). Blocking file I/O.
http::Response webkit_inspector_ui_main_page(const std::filesystem::path& root, std::string_view method);

}  // namespace kelmora::api::routes
