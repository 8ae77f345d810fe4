#pragma once
// The service's complete table of method and path pairs, in registration order, with the
// area that owns each handler.
#include <array>
#include <string_view>

namespace kelmora::api::routes {

struct RouteRow {
  int number;
  std::string_view method;  //!< "GET", "POST", "DELETE" or "ANY"
  std::string_view path;    //!< segments; "{name}" one segment, "{*name}" the rest
  std::string_view owner;
};

extern const std::array<RouteRow, 61> kRouteTable;

//! The body limit of every route but the raw app upload.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kInstallUploadBodyLimit = 1'073'741'824;

}  // namespace kelmora::api::routes
