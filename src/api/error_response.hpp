#pragma once
// The one mapping of an application error onto an HTTP answer.
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api {

//! Status of the error's kind, body {"error": message}, content type application/json.
http::Response error_response(const error::AppError& error);

}  // namespace kelmora::api
