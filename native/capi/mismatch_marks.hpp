#pragma once
// Error texts handed out for CoreSimulator mismatch errors. Only the text crosses the C
// interface, so the native side remembers which of its texts came from such an error; the
// service asks through zrp_native_error_is_core_simulator_mismatch before it frees the text,
// and so decides a restart from the native error itself rather than from words the text may
// echo from a caller.
namespace kelmora::native::capi {

//! Remembers `text` (an error text just allocated for a mismatch error).
void mark_core_simulator_mismatch(const char* text);
//! Whether `text` was marked; the mark is dropped. NULL gives false.
bool take_core_simulator_mismatch_mark(const char* text);
//! Drops any mark of `text` (called when it is freed, so a reused address is never marked).
void forget_error_text(const char* text);

}  // namespace kelmora::native::capi
