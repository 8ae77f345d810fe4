/*
 * Starts, restarts and shuts down the simulator service by running `xcrun simctl` and `killall` as
 * child processes. Each action prints its JSON status line only after its required steps
 * succeeded; a failure returns earlier with the tool's own output as the message.
 */
#include "core_simulator/control.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/host_paths.hpp"
#include "process/foreground.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::core_simulator {
namespace {

error::Result<process::Output> run_tool(std::string_view tool, const std::vector<std::string>& args) {
  process::RunOptions options;
  options.stdin_text = std::string();
  auto program = platform::host_tool(tool);
  if (!program) return error::system_error(ENOENT, "start " + std::string(tool));
  return process::run(*program, args, options);
}

// `Output::status` as a wait status: 128 + n stands for signal n.
int wait_status_of(int status) { return status > 128 ? (status - 128) & 0x7f : (status & 0xff) << 8; }

// The result is dropped so that a failure here does not keep the service from being stopped.
void shutdown_all_simulators() { (void)run_tool("xcrun", {"simctl", "shutdown", "all"}); }

}  // namespace

// Takes the first text that is not blank: stderr, then stdout, then the exit status.
error::Error bail_with_output(std::string_view label, const process::Output& output) {
  std::string detail(text::trim(text::utf8_lossy(output.stderr_text)));
  if (detail.empty()) detail = std::string(text::trim(text::utf8_lossy(output.stdout_text)));
  if (detail.empty()) detail = "exit status " + process::exit_status_text(wait_status_of(output.status));
  return error::Error(fmt::format("{} failed: {}", label, detail));
}

error::Result<process::Output> run_xcrun(const std::array<std::string, 3>& args) {
  auto output = run_tool("xcrun", {args.begin(), args.end()});
  // Keeps only the last entry of the error chain and puts the new context over it.
  if (!output) return error::Error(output.error().chain().back()).context("run xcrun");
  if (!output->success()) return bail_with_output(fmt::format("xcrun {} {} {}", args[0], args[1], args[2]), *output);
  return output;
}

error::Status stop_service() {
  auto output = run_tool("killall", {"-TERM", std::string(kServiceName)});
  if (!output) return error::Error(output.error().chain().back()).context("run killall");
  if (output->success()) return {};
  // No such process means the service is already down, which is the state asked for.
  if (text::utf8_lossy(output->stderr_text).find("No matching processes") != std::string::npos) return {};
  return bail_with_output("killall CoreSimulatorService", *output);
}

void print_status(std::string_view action) {
  service_client::println_json(nlohmann::json{{"action", action}, {"ok", true}, {"service", kServiceName}});
}

error::Status start() {
  KELMORA_TRY(run_xcrun({"simctl", "list", "devices"}));
  print_status("start");
  return {};
}

error::Status restart() {
  shutdown_all_simulators();
  KELMORA_TRY(stop_service());
  // `killall` returns once the signal is sent, without waiting for the exit; the pause gives the
  // old process time to go before `simctl` needs the service again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KELMORA_TRY(run_xcrun({"simctl", "list", "devices"}));
  print_status("restart");
  return {};
}

// No `simctl` call may follow the stop here, as it could bring the service back up.
error::Status shutdown() {
  shutdown_all_simulators();
  KELMORA_TRY(stop_service());
  print_status("shutdown");
  return {};
}

}  // namespace kelmora::core_simulator
