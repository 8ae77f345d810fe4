#pragma once
// The service side's one error value: five kinds, each with a message.
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"

namespace kelmora::error {

class [[nodiscard]] AppError {
 public:
  enum class Kind { BadRequest, NotFound, Conflict, Native, Internal };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError bad_request(std::string_view message) { return {Kind::BadRequest, std::string(message)}; }
  static AppError not_found(std::string_view message) { return {Kind::NotFound, std::string(message)}; }
  //! 409: the resource exists but is not in the state the request needs (a device not booted).
  static AppError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static AppError native(std::string message) { return {Kind::Native, std::move(message)}; }
  static AppError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  //! `Internal` for a blocking task that could not be joined: "<prefix>: <reason>".
  static AppError join_failure(std::string_view prefix, std::string_view reason);

  //! The same kind, its message after "`outer`: ".
  AppError context(std::string_view outer) && {
    message_ = std::string(outer) + ": " + message_;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  //! The text form: the message alone, for every kind.
  const std::string& message() const { return message_; }
  int http_status() const;

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace kelmora::error
