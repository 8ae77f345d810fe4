/*
 * Builds join failure messages and maps each error kind to an HTTP status, with Native and
 * Internal sharing 500.
 */
#include "error/app_error.hpp"

namespace kelmora::error {

AppError AppError::join_failure(std::string_view prefix, std::string_view reason) {
  return internal(std::string(prefix) + ": " + std::string(reason));
}

int AppError::http_status() const {
  switch (kind_) {
    case Kind::BadRequest: return 400;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::Native:
    case Kind::Internal: return 500;
  }
  // Reached only if kind_ holds no named enumerator.
  return 500;
}

}  // namespace kelmora::error
