#pragma once
// The one conversion of the C interface's error out-parameter into a service error. An error
// that reports a CoreSimulator change under the running service schedules the restart
// (native/scheduled_restart.hpp).
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

//! None for a null text; otherwise `Native` with the text (copied as UTF-8, invalid sequences
//! replaced by U+FFFD), which is released with zrp_native_free_string. When the native layer
//! marked the text as a CoreSimulator mismatch, `schedule_core_simulator_restart` runs. The
//! failing call still gets its error.
std::optional<error::AppError> take_error(char* error_text);

//! `Native` "Unknown native error." when the native layer left no text.
error::AppError take_error_or_unknown(char* error_text);

//! `result`, with `sentence` and a space put before the message of a failure whose message
//! holds `marker` (the platform's words for a state the user can change); that failure takes the
//! kind `kind` when one is given.
error::AppResult<void> with_next_step(error::AppResult<void> result, std::string_view marker, std::string_view sentence,
                                      std::optional<error::AppError::Kind> kind = std::nullopt);

//! The result of a C call that returns `ok` and leaves its error text in `*error_slot`. Reads the
//! slot only after the call (argument evaluation order is unspecified).
error::AppResult<void> outcome(bool ok, char** error_slot);

}  // namespace kelmora::native::bridge
