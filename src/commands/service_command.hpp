#pragma once
// The `service` commands (but `run`): each parsed command becomes the request of one lifecycle
// operation, which prints its own result.
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! `service start|on|restart|reset|stop|kill|killall|status|off`.
error::Status run_service_command(const cli::ServiceCommand& command);

}  // namespace kelmora::commands
