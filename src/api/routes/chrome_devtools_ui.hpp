#pragma once
// The Chrome DevTools front end under /chrome-devtools-ui, served as static files from the
// front-end root found on the local disk.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! GET /chrome-devtools-ui: 307 to "/chrome-devtools-ui/inspector.html" (the query is not carried).
void chrome_devtools_ui_redirect(const AppState& state, http::Request request, http::Responder respond);

//! GET /chrome-devtools-ui/{*path}: 404 JSON without a front-end root, else the static file
//! below it (a bare status when there is none). The root is looked up and the file read on the
//! blocking pool.
void chrome_devtools_ui_file(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
