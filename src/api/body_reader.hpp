#pragma once
// Reads a request body as a JSON payload before the handler runs, or answers at once with a
// plain-text rejection: 415 when the content type is not JSON, 413/400 when the body could not
// be buffered, 400 when it is not JSON, 422 when it does not fit the payload.
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "http/message.hpp"
#include "json/decoder.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kelmora::api {

//! A media type "application/json" or "application/<anything>+json", parameters allowed, type
//! and subtype compared without regard to ASCII case.
bool is_json_content_type(std::string_view value);

//! The 413 or 400 answer for a body that could not be buffered; none when it was. Every route
//! with a body answers a buffering failure with these words, JSON or not.
std::optional<http::Response> buffering_rejection(const http::Request& request);

//! The checks every payload shares: content type, buffering, syntax.
error::Result<json::Value, http::Response> parse_body(const http::Request& request);

//! The 422 answer for a body that is JSON but not the payload.
http::Response data_rejection(const json::ReadError& error);

template <class T>
error::Result<T, http::Response> read_body(const http::Request& request) {
  auto value = parse_body(request);
  if (!value.ok()) return std::move(value).error();
  auto payload = json::decode<T>(*value);
  if (!payload.ok()) return data_rejection(payload.error());
  return std::move(payload).value();
}

}  // namespace kelmora::api
