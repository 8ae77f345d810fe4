/*
 * Wraps an error's message in a JSON object, with invalid UTF-8 replaced, and sends it under the
 * error's status.
 */
#include "api/error_response.hpp"
#include "json/text.hpp"


#include <nlohmann/json.hpp>

namespace kelmora::api {

http::Response error_response(const error::AppError& error) {
  nlohmann::json body = {{"error", error.message()}};
  return http::Response::json(error.http_status(),
                              json::dump(body, json::InvalidUtf8::replace));
}

}  // namespace kelmora::api
