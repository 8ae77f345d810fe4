#pragma once
// The `service` commands (but `run`) and the root `kill`/`killall`: each parsed command becomes
// the request of one lifecycle operation, which prints its own result.
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! `service start|on|restart|reset|stop|kill|killall|status|off`.
error::Status run_service_command(const ServiceCommand& command);

//! `kill` and `killall`.
error::Status run_kill_all_command();

}  // namespace kelmora
