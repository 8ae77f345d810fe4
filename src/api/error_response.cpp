#include "api/error_response.hpp"


#include <nlohmann/json.hpp>

namespace kelmora::api {

http::Response error_response(const error::AppError& error) {
  nlohmann::json body = {{"error", error.message()}};
  return http::Response::json(error.http_status(),
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kelmora::api
