/*
 * Owns both texts, so the pointer from what() stays valid as long as the exception lives
 * unchanged.
 */
#include "native/runtime/native_exception.hpp"

#include <utility>

namespace kelmora::native {

NativeException::NativeException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)) {}

const char* NativeException::what() const noexcept {
  return reason_.empty() ? name_.c_str() : reason_.c_str();
}

}  // namespace kelmora::native
