#pragma once
// The process restart the service asks for when CoreSimulator changed under it: a line on
// standard error, then exit status 75 ("restart me") about 100 ms later, so the failing call
// can still answer.
#include <atomic>

namespace kelmora::native::bridge {

//! Set once the first restart is scheduled; never cleared.
extern std::atomic<bool> RECOVERABLE_RESTART_SCHEDULED;

//! Schedules the restart when KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH is present, once per
//! process. When no timer thread can be started, the process exits at once.
void schedule_core_simulator_restart();

}  // namespace kelmora::native::bridge
