#pragma once
// A pause that a stop token cuts short, and the error of device work that ended at a stop: what
// the blocking device jobs (batch steps, drags, taps) of every device kind share.
#include <chrono>
#include <stop_token>

#include "error/app_error.hpp"

namespace kelmora::runtime {

//! Sleeps `span`, or less when `stop` stops meanwhile; false when it stopped.
bool pause_unless_stopped(std::chrono::milliseconds span, const std::stop_token& stop);

//! `Internal` "Step stopped: its client went away or the service is stopping."
error::AppError step_stopped_error();

}  // namespace kelmora::runtime
