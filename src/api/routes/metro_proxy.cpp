/*
 * Forwards a request to a bundler port and rewrites what comes back. The routes choose the
 * upstream path, `forward` checks the port and the body, and `metro_proxy_response` lets only
 * ports seen by discovery through to the fetch. Whether a sandboxed page is asking is decided from
 * the request headers up front and travels with the fetch. The fetched resource then goes to a
 * pool thread, where `metro_proxy_answer` sets the status, headers and rewritten body.
 */
#include "api/routes/metro_proxy.hpp"

#include <memory>
#include <utility>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/path_reader.hpp"
#include "devtools/endpoint_registry.hpp"
#include "devtools/metro_proxy.hpp"
#include "devtools/targets.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes {

namespace {

constexpr std::string_view kMetroLog = "kelmora::devtools";
constexpr std::string_view kNotAvailable = "Metro resource is not available through the proxy.";

// Shared by the unseen port and the failed fetch, so the client cannot tell from the answer which
// of the two happened.
http::Response not_available() { return error_response(error::AppError::not_found(std::string(kNotAvailable))); }

//! The checks before the proxy: the port, then the body's buffering.
void forward(const AppState& state, http::Request request, std::string path, http::Responder respond) {
  auto port = path_u16(request, "port");
  if (!port.ok()) return respond(std::move(port).error());
  if (auto rejection = buffering_rejection(request)) return respond(std::move(*rejection));
  // The headers go by reference while the other members are moved out of `request`. That works
  // because the callee reads them before it returns and keeps no reference for its callback.
  metro_proxy_response(state, *port, std::move(request.method), request.headers, std::move(path), std::move(request.query),
                       std::move(request.body), std::move(respond));
}

//! A GET or HEAD of the opaque origin "null" that the browser makes to load a script, style
//! sheet or worker. A page's own fetch (destination "empty") is not one: what it reads stays
//! closed to any sandboxed page, as the browser reports the destination, not the page.
bool sandboxed_page_loads_script(std::string_view method, const http::Headers& headers) {
  if (method != "GET" && method != "HEAD") return false;
  // Browsers send the literal text "null" for an opaque origin. A missing header gives an empty
  // optional, which is not equal to that text, so a request without an origin stops here.
  if (headers.get_text("origin") != std::optional<std::string_view>("null")) return false;
  const auto destination = headers.get_text("sec-fetch-dest");
  return destination && (*destination == "script" || *destination == "style" || *destination == "worker" ||
                         *destination == "sharedworker");
}

}  // namespace

void metro_proxy_root(const AppState& state, http::Request request, http::Responder respond) {
  forward(state, std::move(request), "/", std::move(respond));
}

void metro_proxy_asset(const AppState& state, http::Request request, http::Responder respond) {
  // An absent capture gives "/", the same upstream path as `metro_proxy_root`.
  std::string path = "/" + std::string(request.param("path").value_or(""));
  forward(state, std::move(request), std::move(path), std::move(respond));
}

http::Response metro_proxy_answer(std::uint16_t port, std::string_view path, devtools::MetroResource resource,
                                  bool sandboxed) {
  // Tested first, because the value is copied into a response header below.
  if (resource.content_type && !http::is_header_text(*resource.content_type)) return http::Response::empty(500);
  http::Response response;
  // An HTTP status line carries three digits, so an upstream 99 or 1000 becomes 502, while 404
  // passes unchanged.
  response.status = resource.status >= 100 && resource.status <= 999 ? resource.status : 502;
  response.headers.add("cache-control", "no-store");
  if (resource.content_type) response.headers.add("content-type", *resource.content_type);
  // The policy lacks `allow-same-origin`, so the browser gives the document an opaque origin. Its
  // script loads then arrive with the origin "null", which is the case the next condition answers.
  if (devtools::is_metro_document_asset(path, resource.content_type))
    response.headers.add("content-security-policy", kMetroHtmlPolicy);
  if (sandboxed && devtools::is_metro_script_asset(path, resource.content_type))
    response.headers.add("access-control-allow-origin", "null");
  // Comes last because it consumes the body. The content type is still needed here, which is why
  // it was copied into the headers and not moved.
  response.body = devtools::rewrite_metro_proxy_asset(port, path, resource.content_type, std::move(resource.body));
  return response;
}

void metro_proxy_response(const AppState& state, std::uint16_t port, std::string method, const http::Headers& headers,
                          std::string path, std::optional<std::string> query, std::string body, http::Responder respond) {
  // Without this gate the proxy would forward to whatever port the caller names. A state without
  // an endpoint registry refuses every port.
  if (!state.devtools_endpoints || !state.devtools_endpoints->seen(port)) {
    logging::debug(kMetroLog, "Metro proxy refused {}{}: no DevTools discovery has seen port {}.", port, path, port);
    return respond(not_available());
  }
  // Worked out now because `method` is moved into the fetch below and the borrowed headers may be
  // gone when the callback runs.
  const bool sandboxed = sandboxed_page_loads_script(method, headers);
  // The access token stays here: the bundler (and its logs) never see it.
  if (query) query = devtools::query_without_access_token(*query);
  std::optional<std::string> content_type;
  // The content type is the only request header handed to the fetch; the others, cookies included,
  // are not passed on.
  if (auto type = headers.get_text("content-type")) content_type = std::string(*type);
  auto pool = state.blocking_pool;
  // `path` is not moved, unlike the arguments after it: the lambda in the same call copies it, and
  // the order in which arguments are evaluated is unspecified.
  devtools::fetch_metro_resource(
      port, path, std::move(method), std::move(query), std::move(content_type), std::move(body),
      [pool, port, path, sandboxed, respond](error::Result<devtools::MetroResource, std::string> fetched) mutable {
        if (!fetched.ok()) {
          logging::debug(kMetroLog, "Metro proxy failed for {}{}: {}", port, path, fetched.error());
          return respond(not_available());
        }
        // The rewrite scans up to 32 MiB: off the TCP client's thread.
        auto resource = std::make_shared<devtools::MetroResource>(std::move(fetched).value());
        // The task moves the resource out of the shared pointer, so it must run at most once. The
        // second callback gives the client an answer when the pool does not run the task.
        pool->spawn([port, path, resource, sandboxed,
                     respond] { respond(metro_proxy_answer(port, path, std::move(*resource), sandboxed)); },
                    [respond] { respond(http::Response::text(503, "The service is stopping.")); });
      });
}

}  // namespace kelmora::api::routes
