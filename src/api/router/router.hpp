#pragma once
// The HTTP router: the route table's served rows, the authentication layer around every route, the
// request trace, and the fallback for requests that match no route.
#include <memory>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "api/router/route_table.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! Rows of the table that have no handler yet.
std::vector<RouteRow> missing_routes();

class Router {
 public:
  //! Plans one request: body limit and the layered handler, and whether the route (or the
  //! fallback) it runs serves a request that presents no access token.
  http::RoutePlan plan(const http::Request& head) const;

  struct Entry;
  ~Router();

 private:
  friend std::shared_ptr<Router> router(AppState state, http::Handler fallback);
  Router() = default;
  //! Runs `handler` once the device `udid` meets `need`; answers the check's refusal otherwise.
  static void run_on_known_device(const std::shared_ptr<const AppState>& state, const std::string& udid,
                                  DeviceNeed need, RouteFunction handler, http::Request request, http::Responder respond);
  std::shared_ptr<const AppState> state_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // The routes' first segments when every one is literal (else empty): a path that starts with
  // none of them goes to the fallback without trying the routes.
  std::vector<std::string_view> first_literals_;
  http::Handler fallback_;
};

//! Builds the router over every table row with a handler; `fallback` answers requests that
//! match no route, outside the authentication and trace layers.
std::shared_ptr<Router> router(AppState state, http::Handler fallback);

}  // namespace kelmora::api::routes
