/*
 * Turns a base URL, a path and optional JSON into one HTTP request and the reply into text, JSON
 * or an error. The layers build on one another: http_exchange_reply parses the URL, sends the
 * pieces, splits the reply and undoes chunking; http_request turns a status outside 200-299 into
 * an error; http_request_json parses what is left; and post_with_retry repeats that for a few
 * named operations. service_batch goes straight to http_exchange_reply because it needs the body
 * of a refused request. No state is kept between calls, so the caller passes the token and time
 * limits in HttpClientOptions, usually built by client_options_for.
 */
#include "service_client/http_client.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/batch_translation.hpp"
#include "env/settings.hpp"
#include "json/text.hpp"
#include "service/installed_job.hpp"
#include "service/metadata.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "transport/http_exchange.hpp"

namespace kelmora::service_client {
namespace {

using nlohmann::json;

constexpr std::string_view kOnlyHttp = "Only http:// server URLs are supported.";
constexpr std::string_view kMalformed = "KelMora service returned a malformed HTTP response.";

// An unsigned number of the given radix, one leading "+" allowed; the message says why not.
error::Result<std::uint64_t> parse_unsigned(std::string_view text, int radix, std::uint64_t max) {
  // Only one sign is taken off, so "++5" fails at its second "+" and a lone "+" fails as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return error::Error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0'
                : radix == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : radix == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
    if (digit < 0) return error::Error("invalid digit found in string");
    // Tested before the multiplication, so the value can neither pass max nor wrap. With max 65535
    // and radix 10, after 6553 a digit 5 passes (65530 / 10 = 6553) and gives 65535, while a digit
    // 6 is refused (65529 / 10 = 6552). The subtraction needs max to be at least the largest
    // digit, which holds for both limits used here, 65535 and UINT64_MAX.
    if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(radix))
      return error::Error("number too large to fit in target type");
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::string> metadata_token_for(const HttpEndpoint& endpoint) {
  auto record = service::read_service_metadata();
  if (!record || !record->has_value() || (*record)->access_token.empty()) return std::nullopt;
  auto advertised = parse_base_url((*record)->http_url);
  if (!advertised || !(*advertised == endpoint)) return std::nullopt;
  return (*record)->access_token;
}

// The login job serves http://127.0.0.1:{its --port}; its token is in its EnvironmentVariables.
std::optional<std::string> login_job_token_for(const HttpEndpoint& endpoint) {
  auto job = service::installed_job();
  if (!job.ok() || !*job) return std::nullopt;
  auto port = service::argument_value((*job)->arguments, "--port");
  auto parsed = port ? service::parse_port_text(*port) : std::nullopt;
  // The job's arguments supply only a port, so the host is fixed to the loopback address and any
  // other spelling of the host gets no token.
  if (!parsed || !(HttpEndpoint{"127.0.0.1", *parsed} == endpoint)) return std::nullopt;
  return service::environment_value(**job, service::kAccessTokenSetting);
}

}  // namespace

std::string HttpEndpoint::host_header() const {
  // The host is stored without brackets, so an address with colons needs them back here, or its
  // last group could not be told from the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HttpEndpoint::origin() const { return "http://" + host_header(); }

error::Result<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned(text, 10, 65535);
  if (!value) return std::move(value).error().context(fmt::format("parse port `{}`", text));
  return static_cast<std::uint16_t>(*value);
}

error::Result<HttpEndpoint> parse_base_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.size() < 7 || !base_url.starts_with("http://")) return error::Error(std::string(kOnlyHttp));
  std::string_view authority = base_url.substr(7);
  // Cuts any path off; when there is no "/", find gives npos and substr keeps the whole text.
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return error::Error("Server URL must include a host.");
  HttpEndpoint endpoint;
  // A bracketed host is handled first because its own colons would mislead the search for the port
  // below. "[::1]:4310" gives host "::1" and port 4310; without a port the endpoint keeps its
  // default of 80.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']', 1);
    if (close == std::string_view::npos) return error::Error("Invalid IPv6 server URL host.");
    endpoint.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto port = parse_port(authority.substr(close + 2));
      if (!port) return std::move(port).error();
      endpoint.port = *port;
    }
    return endpoint;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    endpoint.host = std::string(authority);
    return endpoint;
  }
  endpoint.host = std::string(authority.substr(0, colon));
  auto port = parse_port(authority.substr(colon + 1));
  if (!port) return std::move(port).error();
  endpoint.port = *port;
  return endpoint;
}

// Splits at the first blank line. The head must be UTF-8, but the body is copied as raw bytes and
// is still chunked if it was sent so; http_exchange_reply decodes it afterwards.
error::Result<HttpResponse> parse_http_response(std::string_view bytes) {
  if (bytes.size() < 4) return error::Error(std::string(kMalformed));
  const auto blank = bytes.find("\r\n\r\n");
  if (blank == std::string_view::npos) return error::Error(std::string(kMalformed));
  const std::string_view head = bytes.substr(0, blank);
  if (auto why = text::utf8_error_description(head)) return error::Error(*why).context("parse HTTP headers as UTF-8");
  // Reached when the reply starts with the blank line itself, so there is a terminator but no
  // status line.
  if (head.empty()) return error::Error("KelMora service returned an empty HTTP response.");
  HttpResponse response;
  response.body = std::string(bytes.substr(blank + 4));
  bool first = true;
  std::size_t at = 0;
  // The head excludes its final line break, so the last line ends at head.size(); at then becomes
  // one past that and the loop stops.
  while (at <= head.size()) {
    auto end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    if (first) {
      first = false;
      // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and its first word gives
      // 200. The reason phrase may be missing, and the protocol version is not checked.
      std::string_view rest = text::trim(line);
      const auto space = rest.find_first_of(" \t");
      if (space == std::string_view::npos) return error::Error("HTTP response did not include a status code.");
      rest = text::trim(rest.substr(space));
      auto status = parse_unsigned(rest.substr(0, rest.find_first_of(" \t")), 10, 65535);
      if (!status) return std::move(status).error().context("parse HTTP status code");
      response.status = static_cast<std::uint16_t>(*status);
      continue;
    }
    const auto colon = line.find(':');
    // A line without a colon is skipped and does not fail the reply. Repeated names stay as
    // separate entries in the order received.
    if (colon == std::string_view::npos) continue;
    // Lower-casing the name here lets response_is_chunked compare it directly. Only the first
    // colon splits, so a value may contain more of them.
    response.headers.emplace_back(text::ascii_lower(text::trim(line.substr(0, colon))),
                                  std::string(text::trim(line.substr(colon + 1))));
  }
  return response;
}

// Looks through every transfer-encoding header and each comma-separated item in it, so "gzip,
// Chunked" counts at its second item. Only the presence of the word matters, not its position.
bool response_is_chunked(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      if (text::equals_ignoring_ascii_case(text::trim(rest.substr(0, comma)), "chunked")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Repeatedly reads a size line, copies that many bytes and steps over the two that end the chunk.
// "5\r\nhello\r\n0\r\n\r\n" yields "hello". Only a zero size ends it successfully, so a reply cut
// off earlier becomes an error and not a shortened body.
error::Result<std::string> decode_chunked_body(std::string_view rest) {
  std::string body;
  for (;;) {
    const auto line_end = rest.size() < 2 ? std::string_view::npos : rest.find("\r\n");
    if (line_end == std::string_view::npos) return error::Error("Chunked response ended before a chunk size.");
    std::string_view line = rest.substr(0, line_end);
    if (auto why = text::utf8_error_description(line)) return error::Error(*why).context("parse chunk size as UTF-8");
    // Anything after ";" is a chunk extension and is dropped, so "1a;x=y" reads as hexadecimal 1a,
    // which is 26.
    line = text::trim(line.substr(0, line.find(';')));
    auto size = parse_unsigned(line, 16, UINT64_MAX);
    if (!size) return std::move(size).error().context("parse chunk size");
    // Returns without looking at what follows, so trailer fields after the last chunk are ignored.
    if (*size == 0) return body;
    rest.remove_prefix(line_end + 2);
    // Compared against what is left, so a size near 2^64 cannot wrap the bound.
    if (rest.size() < 2 || *size > rest.size() - 2) return error::Error("Chunked response ended before a full chunk.");
    body.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
}

HttpClientOptions client_options_for(std::string_view base_url) {
  HttpClientOptions options;
  if (auto token = env::get("KELMORA_ACCESS_TOKEN"); token && !text::trim(*token).empty()) {
    options.access_token = std::string(text::trim(*token));
  } else if (auto endpoint = parse_base_url(base_url)) {
    options.access_token = metadata_token_for(*endpoint);
    // Asked only when the metadata gave nothing, so the metadata's token takes precedence over the
    // login job's.
    if (!options.access_token) options.access_token = login_job_token_for(*endpoint);
  }
  return options;
}

std::vector<std::string> http_request_pieces(const HttpEndpoint& endpoint, std::string_view method,
                                             std::string_view path, const std::optional<json>& body,
                                             const std::optional<std::string>& access_token) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nAccept: application/json\r\n", method,
                                 path, endpoint.host_header(), endpoint.origin());
  std::string payload;
  if (body) {
    // Serialized before the head is finished because Content-Length needs its size in bytes.
    // Without a body neither content header is sent.
    payload = body->dump();
    head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", payload.size());
  }
  if (access_token) head += fmt::format("x-kelmora-token: {}\r\n", *access_token);
  head += "Connection: close\r\n\r\n";
  std::vector<std::string> pieces{std::move(head)};
  if (body) pieces.push_back(std::move(payload));
  return pieces;
}

error::Result<HttpResponse> http_exchange_reply(std::string_view base_url, std::string_view method,
                                                std::string_view path, const std::optional<json>& body,
                                                const HttpClientOptions& options) {
  auto endpoint = parse_base_url(base_url);
  if (!endpoint) return std::move(endpoint).error();
  transport::HttpExchangeLimits limits;
  // One option limits both connecting and writing; reading has its own, much longer default.
  limits.write_timeout = limits.connect_timeout = options.write_timeout;
  limits.read_timeout = options.read_timeout;
  limits.max_reply_bytes = options.max_response_bytes;
  auto reply = transport::http_exchange(endpoint->host, endpoint->port,
                                        http_request_pieces(*endpoint, method, path, body, options.access_token), limits);
  if (!reply) {
    auto failure = std::move(reply).error();
    // Only a connect failure names the URL. Later failures pass through unchanged, so their own
    // message stays outermost for callers that inspect it.
    if (failure.stage == transport::HttpExchangeFailure::Stage::Connect)
      return std::move(failure.error).context(fmt::format("connect to KelMora service at {}", base_url));
    return std::move(failure.error);
  }
  auto response = parse_http_response(*reply);
  if (!response) return std::move(response).error();
  // Must follow parsing, since it depends on the headers. The transfer-encoding header stays in
  // the response after its body is decoded, so a caller must not decode it a second time.
  if (response_is_chunked(*response)) {
    auto decoded = decode_chunked_body(response->body);
    if (!decoded) return std::move(decoded).error();
    response->body = std::move(*decoded);
  }
  return response;
}

namespace {

std::string status_message(const HttpResponse& response, std::string_view text) {
  std::string message = fmt::format("KelMora service returned HTTP {}", response.status);
  if (auto trimmed = text::trim_unicode(text); !trimmed.empty()) message += fmt::format(": {}", trimmed);
  return message;
}

}  // namespace

error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path,
                                        const std::optional<json>& body, const HttpClientOptions& options) {
  auto response = http_exchange_reply(base_url, method, path, body, options);
  if (!response) return std::move(response).error();
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);
  // The error body may hold any bytes, so it is converted to valid UTF-8 before it goes into the
  // message.
  return error::Error(status_message(*response, text::utf8_lossy(response->body)));
}

error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path,
                                        const std::optional<json>& body) {
  // Looks the token up afresh on each call; a caller making many requests can build the options
  // once and use the overload that takes them.
  return http_request(base_url, method, path, body, client_options_for(base_url));
}

error::Result<std::string> http_request(std::string_view base_url, std::string_view method, std::string_view path) {
  return http_request(base_url, method, path, std::nullopt);
}

error::Result<json> http_request_json(std::string_view base_url, std::string_view method, std::string_view path,
                                      const std::optional<json>& body, const HttpClientOptions& options) {
  auto bytes = http_request(base_url, method, path, body, options);
  if (!bytes) return std::move(bytes).error();
  try {
    return kelmora::json::parse_nlohmann(*bytes);
  } catch (const json::exception& e) {
    return error::Error(e.what()).context("parse KelMora service JSON response");
  }
}

// Needs both an exact, case-sensitive operation name and a known phrase anywhere in the message,
// in any ASCII case. "KelMora service returned HTTP 503: Request timed out" therefore qualifies
// for "boot", while the same message for another operation such as "tap" does not.
bool service_post_error_is_retryable(std::string_view operation, std::string_view message) {
  // Operations arrive in two ways, as the "action" value of a body from service_action and as the
  // last path segment from service_post_ok, so a name must be listed as its caller spells it.
  static constexpr std::string_view kOperations[] = {"boot", "erase", "launch", "openUrl", "shutdown", "open-url"};
  static constexpr std::string_view kPhrases[] = {"resource temporarily unavailable", "connection reset by peer",
                                                  "broken pipe", "unexpected eof", "timed out"};
  bool retried = false;
  for (auto op : kOperations) retried = retried || op == operation;
  if (!retried) return false;
  const std::string lower = text::ascii_lower(message);
  for (auto phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

namespace {

// POSTs `body` to `path`, sent again every `retry_pause` until `retry_deadline` while the
// failure of `operation` reads as transient.
error::Result<json> post_with_retry(std::string_view base_url, const std::string& path, std::string_view operation,
                                    const std::optional<json>& body, const HttpClientOptions& options) {
  // Fixed before the first attempt, so the attempts and pauses share one budget. It is checked
  // only after a failure: a running request is not cut short, and one last attempt can start up to
  // a pause after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + options.retry_deadline;
  for (;;) {
    auto reply = http_request_json(base_url, "POST", path, body, options);
    if (reply) return reply;
    if (std::chrono::steady_clock::now() >= deadline ||
        !service_post_error_is_retryable(operation, reply.error().message()))
      return reply;
    std::this_thread::sleep_for(options.retry_pause);
  }
}

}  // namespace

error::Result<json> service_action(std::string_view base_url, std::string_view udid, const json& body,
                                   const HttpClientOptions& options) {
  // Escaping the udid keeps a "/" or "?" inside it from changing the route.
  const std::string path = fmt::format("/api/simulators/{}/action", url_path_component(udid));
  // Stands in when the body has no string "action". It is not among the retried operations, so
  // such a request is sent once.
  std::string operation = "action";
  if (auto it = body.find("action"); it != body.end() && it->is_string()) operation = it->get<std::string>();
  return post_with_retry(base_url, path, operation, body, options);
}

error::Status service_post_ok(std::string_view base_url, std::string_view udid, std::string_view operation,
                              const std::optional<json>& body, const HttpClientOptions& options) {
  const std::string path = fmt::format("/api/simulators/{}/{}", url_path_component(udid), operation);
  // The operation serves as both the route's last segment and the key that decides whether a
  // failure is retried.
  auto reply = post_with_retry(base_url, path, operation, body, options);
  if (!reply) return std::move(reply).error();
  return {};
}

error::Status service_action_ok(std::string_view base_url, std::string_view udid, const json& body,
                                const HttpClientOptions& options) {
  auto reply = service_action(base_url, udid, body, options);
  if (!reply) return std::move(reply).error();
  return {};
}

error::Result<BatchOutcome> service_batch(std::string_view base_url, std::string_view udid, std::vector<json> steps,
                                          bool continue_on_error, const HttpClientOptions& options) {
  const std::string path = fmt::format("/api/simulators/{}/action", url_path_component(udid));
  // Goes through neither http_request, which would reduce a refusal to a message and lose the step
  // report, nor post_with_retry, so a batch is not sent twice.
  auto reply = http_exchange_reply(base_url, "POST", path, batch::service_batch_body(std::move(steps), continue_on_error),
                                   options);
  if (!reply) return std::move(reply).error();
  const bool success = reply->status >= 200 && reply->status <= 299;
  json parsed;
  try {
    parsed = kelmora::json::parse_nlohmann(reply->body);
  } catch (const json::exception& e) {
    // Unreadable JSON is the main fault only under a 2xx status. Otherwise the status says more,
    // so it is reported with the raw text.
    if (success) return error::Error(e.what()).context("parse KelMora service JSON response");
    return error::Error(status_message(*reply, text::utf8_lossy(reply->body)));
  }
  if (success) return BatchOutcome{std::move(parsed), std::nullopt};
  // A batch stopped at a step answers its error beside the report of the steps that ran.
  const auto message = parsed.is_object() ? parsed.find("error") : parsed.end();
  // The order matters: a non-object is ruled out before the iterator is used, and the end check
  // comes before it is dereferenced. Without both a string "error" and "steps" there is no partial
  // report, so the whole call fails.
  if (!parsed.is_object() || message == parsed.end() || !message->is_string() || !parsed.contains("steps"))
    return error::Error(status_message(*reply, text::utf8_lossy(reply->body)));
  // Built before the erase below, which invalidates the iterator. Status 422 with error "step 2
  // failed" gives "KelMora service returned HTTP 422: step 2 failed".
  auto failure = error::Error(status_message(*reply, message->get<std::string>()));
  parsed.erase("error");
  return BatchOutcome{std::move(parsed), std::move(failure)};
}

std::string http_url_for_host(std::string_view host, std::uint16_t port) {
  const auto trimmed = text::trim(host);
  if (trimmed.find(':') != std::string_view::npos && !trimmed.starts_with('[') && !trimmed.ends_with(']'))
    return fmt::format("http://[{}]:{}", trimmed, port);
  return fmt::format("http://{}:{}", trimmed, port);
}

std::string url_path_component(std::string_view text) {
  std::string out;
  // Read as unsigned so that bytes from 0x80 up format as two hex digits. Multi-byte characters
  // are escaped byte by byte: "é" in UTF-8 becomes "%C3%A9", and a space becomes "%20".
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void println_json(const json& value) {
  // Invalid UTF-8 is replaced, so text from the service cannot make the output fail. The newline
  // is joined on first so that everything goes out in one write.
  const std::string text = kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace, 2) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelmora::service_client
