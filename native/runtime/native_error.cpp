/*
 * Replaces an empty description with the fixed text, leaving the error itself unchanged.
 */
#include "native/runtime/native_error.hpp"

namespace kelmora::native {

std::string NativeError::localized_description() const {
  return description.empty() ? std::string(kUnknownNativeError) : description;
}

}  // namespace kelmora::native
