#pragma once
// The one conversion of the C interface's error out-parameter into a service error, and the
// restart it schedules when CoreSimulator changed under the running service.
#include <atomic>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

//! Set once the first CoreSimulator mismatch restart is scheduled; never cleared.
extern std::atomic<bool> RECOVERABLE_RESTART_SCHEDULED;

//! The mismatch sentences (plain, case-sensitive substring tests anywhere in `message`).
bool is_core_simulator_service_mismatch(std::string_view message);

//! None for a null text; otherwise `Native` with the text (copied as UTF-8, invalid sequences
//! replaced by U+FFFD), which is released with zrp_native_free_string. When the native layer
//! marked the text as a CoreSimulator mismatch and KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH
//! is present, the process restart is scheduled (once per process): a line on standard error,
//! then exit status 75 about 100 ms later. The failing call still gets its error.
std::optional<error::AppError> take_error(char* error_text);

//! `Native` "Unknown native error." when the native layer left no text.
error::AppError take_error_or_unknown(char* error_text);

}  // namespace kelmora::native::bridge
