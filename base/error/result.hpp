#pragma once
// Value-or-error, in the spirit of StatusOr: never both, and must be looked at.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include "error/error.hpp"

namespace kelmora::error {

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : value_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(value_); }
  const T& value() const& { assert(ok()); return std::get<0>(value_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(value_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(value_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(value_)); }

 private:
  std::variant<T, E> value_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return *error_; }
  E&& error() && { assert(failed_); return std::move(*error_); }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kelmora::error

//! Returns the error of `expr` (a Result) from the enclosing function, with `what` (what the
//! caller was doing) as its outer context.
#define KELMORA_TRY_CONTEXT(expr, what)                          \
  do {                                                           \
    auto&& kelmora_try_result_ = (expr);                         \
    if (!kelmora_try_result_.ok())                               \
      return std::move(kelmora_try_result_).error().context(what); \
  } while (false)

//! Returns the error of `expr` (a Result) from the enclosing function, with no added context.
#define KELMORA_TRY(expr)                              \
  do {                                                 \
    auto&& kelmora_try_result_ = (expr);               \
    if (!kelmora_try_result_.ok())                     \
      return std::move(kelmora_try_result_).error();   \
  } while (false)
