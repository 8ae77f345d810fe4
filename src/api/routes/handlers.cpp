// The handlers that exist, by table row.
#include "api/routes/health.hpp"
#include "api/routes/pair.hpp"
#include "api/routes/router.hpp"

namespace kelmora::api::routes {

std::vector<RouteBinding> route_bindings() {
  return {
      {"POST", "/api/pair", pair_browser},
      {"GET", "/api/health", health},
  };
}

}  // namespace kelmora::api::routes
