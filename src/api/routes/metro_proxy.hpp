#pragma once
// The Metro bundler proxy: /api/metro/{port}[/{*path}] and /api/metro-frontend/{port}/{*path},
// every method, forwarded to a bundler on that loopback port once a DevTools discovery has seen
// an endpoint there. Text answers are rewritten to lead back into the proxy; documents are sandboxed.
#include <cstdint>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "devtools/io/metro_fetch.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! The sandbox every proxied document gets: it runs without the service's origin.
inline constexpr std::string_view kMetroHtmlPolicy = "sandbox allow-scripts allow-forms allow-popups";

//! ANY /api/metro/{port}: the upstream path "/".
void metro_proxy_root(const AppState& state, http::Request request, http::Responder respond);

//! ANY /api/metro/{port}/{*path} and /api/metro-frontend/{port}/{*path}: the upstream path "/"
//! and the decoded captured path.
void metro_proxy_asset(const AppState& state, http::Request request, http::Responder respond);

//! Forwards one request and answers with what the bundler sent, rewritten; never fails: a port
//! no discovery has seen, and every failure of the exchange, is the 404 JSON error "Metro
//! resource is not available through the proxy." (the cause logged at DEBUG).
void metro_proxy_response(const AppState& state, std::uint16_t port, std::string method, const http::Headers& headers,
                          std::string path, std::optional<std::string> query, std::string body, http::Responder respond);

//! The answer for a fetched resource: the status when it is 100 to 999, else 502; "cache-control:
//! no-store", the upstream content type, the sandbox policy for anything a browser may render as a
//! document (HTML, SVG, XML, or an answer without a media type); the body rewritten. A
//! content type that is not header text gives a bare 500. When `sandboxed` (a proxied page of the
//! opaque origin "null" loads a script, style sheet or worker), a script, style sheet or source
//! map answer allows that origin.
http::Response metro_proxy_answer(std::uint16_t port, std::string_view path, devtools::MetroResource resource,
                                  bool sandboxed = false);

}  // namespace kelmora::api::routes
