#pragma once
// The command line's blocking HTTP/1.1 client of the running service: one connection per
// request ("Connection: close", read until the service closes), the reply's status and chunked
// body checked, JSON answers parsed, and the action POSTs with their bounded retry of transient
// connection failures. Everything runs on the caller's thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "service_client/batch_outcome.hpp"

namespace kelmora::service_client {

//! A parsed base URL; `host` without brackets.
struct HttpEndpoint {
  std::string host;
  std::uint16_t port = 80;

  //! "[::1]:4310" for a host holding ":", else "127.0.0.1:4310"; the port is always written.
  std::string host_header() const;
  //! "http://" and `host_header()`.
  std::string origin() const;
  bool operator==(const HttpEndpoint&) const = default;
};

//! "http://host[:port]" with any trailing "/" and any path ignored; "Only http:// server URLs
//! are supported.", "Server URL must include a host.", "Invalid IPv6 server URL host." and
//! "parse port `{}`" refuse the rest.
error::Result<HttpEndpoint> parse_base_url(std::string_view base_url);

//! Unsigned 16-bit decimal, one leading "+" allowed: else "parse port `{text}`".
error::Result<std::uint16_t> parse_port(std::string_view text);

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  //!< names trimmed and lower-cased
  std::string body;                                          //!< the bytes after the blank line
};

//! The reply's head and raw body; the messages are the malformed-reply ones.
error::Result<HttpResponse> parse_http_response(std::string_view bytes);
bool response_is_chunked(const HttpResponse& response);
//! The body of a chunked reply; a chunk size larger than what is left is refused, never
//! wrapped around.
error::Result<std::string> decode_chunked_body(std::string_view body);

struct HttpClientOptions {
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds read_timeout{180000};
  std::size_t max_response_bytes = std::size_t{1} << 30;
  //! Sent as "x-kelmora-token" when present.
  std::optional<std::string> access_token;
  //! The retry of transient failures of the retried actions.
  std::chrono::milliseconds retry_deadline{45000};
  std::chrono::milliseconds retry_pause{250};
};

//! The defaults with the access token for `base_url`: `KELMORA_ACCESS_TOKEN` when set and not
//! blank, else the token of the service metadata file when the file's address is that URL's,
//! else the login job's (its property list's EnvironmentVariables) when it serves that URL.
HttpClientOptions client_options_for(std::string_view base_url);

//! The request's bytes as sent: the head, then the compact JSON body when there is one.
std::vector<std::string> http_request_pieces(const HttpEndpoint& endpoint, std::string_view method,
                                             std::string_view path, const std::optional<nlohmann::json>& body,
                                             const std::optional<std::string>& access_token);

//! The body of a 2xx reply; any other status fails with "KelMora service returned HTTP {}"
//! (and ": " with the trimmed reply text when there is one); a failed connection with
//! "connect to KelMora service at {url}" over the system error; a failed write or read with
//! the system error itself. No retry.
error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body, const HttpClientOptions& options);
error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body);
error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path);

//! `http_request` and the body as JSON ("parse KelMora service JSON response" over the
//! parser's message).
error::Result<nlohmann::json> http_request_json(std::string_view base_url, std::string_view method,
                                                std::string_view path, const std::optional<nlohmann::json>& body,
                                                const HttpClientOptions& options);

//! Whether a failure of `operation` whose own message is `message` is sent again.
bool service_post_error_is_retryable(std::string_view operation, std::string_view message);

//! POST `body` to /api/simulators/{udid}/action; the lifecycle, launch and URL actions are
//! retried every `retry_pause` until `retry_deadline` while the failure reads as transient.
error::Result<nlohmann::json> service_action(std::string_view base_url, std::string_view udid,
                                             const nlohmann::json& body, const HttpClientOptions& options);
error::Status service_action_ok(std::string_view base_url, std::string_view udid, const nlohmann::json& body,
                                const HttpClientOptions& options);

//! POST `body` to /api/simulators/{udid}/{operation} with the same retry; the answer dropped.
error::Status service_post_ok(std::string_view base_url, std::string_view udid, std::string_view operation,
                              const std::optional<nlohmann::json>& body, const HttpClientOptions& options);

//! POSTs {"action": "batch", "steps", "continueOnError"} to the action route, once. A batch the
//! service stopped at a failing step answers its error with the report beside it: that report,
//! and the failure "KelMora service returned HTTP {status}: {error}". Any other refusal fails as
//! `http_request_json` does.
error::Result<BatchOutcome> service_batch(std::string_view base_url, std::string_view udid,
                                          std::vector<nlohmann::json> steps, bool continue_on_error,
                                          const HttpClientOptions& options);

//! The reply of any status, its chunked body decoded; fails only where `http_request` fails
//! before it reads a status.
error::Result<HttpResponse> http_exchange_reply(std::string_view base_url, std::string_view method,
                                                std::string_view path, const std::optional<nlohmann::json>& body,
                                                const HttpClientOptions& options);

//! ASCII letters, digits and - . _ ~ kept; every other byte as "%XX" (upper-case hex).
std::string url_path_component(std::string_view text);

//! "http://host:port" with the host trimmed, an IPv6 host in brackets.
std::string http_url_for_host(std::string_view host, std::uint16_t port);

//! Two-space indented JSON and a newline on standard output.
void println_json(const nlohmann::json& value);

}  // namespace kelmora::service_client
