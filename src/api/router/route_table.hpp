#pragma once
// The service's complete table of method and path pairs, in registration order: the area that
// owns each, its handler (none for a row not served yet) and its body limit.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <cstddef>
#include <string_view>

#include "api/device_check.hpp"
#include "app_state/app_state_fwd.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! A route: answers through `respond`, at once or later from another thread.
using RouteFunction = void (*)(const AppState& state, http::Request request, http::Responder respond);

//! Makes the sink a route's body streams into; `head` carries the path parameters.
using BodySinkFunction = std::shared_ptr<http::BodySink> (*)(const AppState& state, const http::Request& head);

//! A route's own refusal of the request as sent, which comes before its device is looked up;
//! none when the request may go on.
using EarlyRefusalFunction = std::optional<http::Response> (*)(const http::Request& request);

//! The body limit of every route but the raw app upload.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kInstallUploadBodyLimit = 1'073'741'824;
//! Routes admitted without a token take their body within this time: nobody unknown holds a
//! connection open for long (and the server's budget for connections without the token bounds
//! how many at once).
inline constexpr std::chrono::seconds kTokenFreeBodyDeadline{10};

struct RouteRow {
  int number;
  std::string_view method;  //!< "GET", "POST", "DELETE" or "ANY"
  std::string_view path;    //!< segments; "{name}" one segment, "{*name}" the rest
  std::string_view owner;
  RouteFunction handler = nullptr;  //!< none: the row is not served yet
  std::size_t body_limit = kDefaultBodyLimit;
  std::optional<std::chrono::seconds> body_deadline;  //!< none: the body is bounded by its progress alone
  BodySinkFunction body_sink = nullptr;  //!< none: the body is buffered into the request
  //! For a path with a `{udid}`: what the device must be before the handler runs.
  DeviceNeed device_need = DeviceNeed::Known;
  EarlyRefusalFunction early_refusal = nullptr;  //!< none: the device check comes first
};

//! `row` with the device need `need`.
constexpr RouteRow needs(DeviceNeed need, RouteRow row) {
  row.device_need = need;
  return row;
}

//! `row`, whose requests `refusal` judges before the device check.
constexpr RouteRow refused_first(EarlyRefusalFunction refusal, RouteRow row) {
  row.early_refusal = refusal;
  return row;
}

extern const std::array<RouteRow, 62> kRouteTable;

}  // namespace kelmora::api::routes
