/*
 * Turns the error text a C call leaves behind into a service error and releases that text.
 * `outcome` handles a call's status, falls back to a fixed message when there is no text, and
 * reaches `take_error`, which also starts the scheduled restart on a mismatch.
 */
#include "native/take_error.hpp"

#include <string>
#include <string_view>

#include "native/c_text.hpp"
#include "native/scheduled_restart.hpp"
#include "text/utf8.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

namespace {
// The interface's own text for a failure without one.
constexpr std::string_view kUnknownNativeError = "Unknown native error.";
}  // namespace

std::optional<error::AppError> take_error(char* error_text) {
  if (error_text == nullptr) return std::nullopt;
  std::string message = text::utf8_lossy(error_text);
  // The copy above and this test both read the text, so they must come before it is freed.
  const bool mismatch = zrp_native_error_is_core_simulator_mismatch(error_text);
  zrp_native_free_string(error_text);
  if (mismatch) schedule_core_simulator_restart();
  return error::AppError::native(std::move(message));
}

error::AppError take_error_or_unknown(char* error_text) {
  if (auto error = take_error(error_text)) return std::move(*error);
  return error::AppError::native(std::string(kUnknownNativeError));
}

error::AppResult<void> with_next_step(error::AppResult<void> result, std::string_view marker, std::string_view sentence,
                                      std::optional<error::AppError::Kind> kind) {
  // Successes and failures without the marker pass through unchanged.
  if (result.ok() || result.error().message().find(marker) == std::string::npos) return result;
  return error::AppError(kind.value_or(result.error().kind()), std::string(sentence) + " " + result.error().message());
}

error::AppResult<void> outcome(bool ok, char** error_slot) {
  // On success the slot is not looked at.
  if (ok) return {};
  return take_error_or_unknown(*error_slot);
}

}  // namespace kelmora::native::bridge
