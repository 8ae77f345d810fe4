/*
 * Implements the header list, the JSON and text answers, the one-shot responder and the status
 * phrases. Header lookups scan one vector in order, and the views they return point into its
 * strings, so a later edit of the headers can leave them dangling. Copies of a responder share one
 * state, whose flag lets only the first answer through to the sink.
 */
#include "http/message.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace kelmora::http {

bool is_header_text(std::string_view value) {
  // The byte is taken as unsigned char because a signed char above 0x7F would be negative. Empty
  // text passes.
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (text::equals_ignoring_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Headers::get_text(std::string_view name) const {
  auto value = get(name);
  // Only the first field of that name is examined: if it holds a byte such as 0xE9 the result is
  // absent, even when a later one would pass.
  if (value && !is_header_text(*value)) return std::nullopt;
  return value;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return text::equals_ignoring_ascii_case(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // With a:1, b:2, A:3, setting "a" to 9 leaves a:9, b:2. The first field keeps its spelling, and
  // the search for duplicates starts after it.
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return text::equals_ignoring_ascii_case(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return text::equals_ignoring_ascii_case(f.first, name); }),
                fields_.end());
}

Response Response::json(int status, std::string body) {
  Response r{status, {}, std::move(body), {}};
  r.headers.set("content-type", "application/json");
  return r;
}

Response Response::text(int status, std::string body) {
  Response r{status, {}, std::move(body), {}};
  r.headers.set("content-type", "text/plain; charset=utf-8");
  return r;
}

void Responder::operator()(Response response) const {
  // `test_and_set` returns the old value, so of several racing threads exactly one sees false and
  // goes on. A default-constructed responder has no state and drops the response.
  if (!state_ || state_->done.test_and_set()) return;
  state_->sink(std::move(response));
}

Responder Responder::map(std::function<Response(Response)> map) const {
  // The copy shares this responder's state, so answering either one uses up the other.
  Responder inner = *this;
  return Responder([inner, map = std::move(map)](Response r) { inner(map(std::move(r))); });
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace kelmora::http
