/*
 * Looks up a verb's switches in a JSON file of the device set, turns the entry into a VerbFault
 * and carries out its wait. The file is read anew at each lookup, so an edit takes effect on the
 * next call. A missing file or entry, or one that is not an object, gives no fault. Callers look
 * up first and wait second; writing the texts and exiting with the status is left to them.
 */
#include "platform/tools/xcrun/simctl_faults.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/coresim/device_set.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::simctl {

std::optional<VerbFault> verb_fault(std::string_view verb) {
  std::ifstream in(coresim::default_device_set_path() / "simctl-faults.json");
  if (!in) return std::nullopt;
  auto doc = kelmora::json::parse_nlohmann(in, false);
  if (!doc.is_object()) return std::nullopt;
  auto entry = doc.find(std::string(verb));
  if (entry == doc.end() || !entry->is_object()) return std::nullopt;
  VerbFault fault;
  // Stays empty unless an integer is given, so that a status of 0 can be told from none.
  if (entry->contains("status") && (*entry)["status"].is_number_integer()) fault.status = (*entry)["status"].get<int>();
  fault.stdout_text = entry->value("stdout", "");
  fault.stderr_text = entry->value("stderr", "");
  fault.delay_ms = entry->value("delayMs", 0L);
  fault.hang = entry->value("hang", false);
  fault.ignore_term = entry->value("ignoreTerm", false);
  fault.no_start_message = entry->value("noStartMessage", false);
  fault.ignore_interrupt = entry->value("ignoreInterrupt", false);
  fault.finalize_delay_ms = entry->value("finalizeDelayMs", 0L);
  fault.bad_lines = entry->value("badLines", false);
  fault.exit_after_lines = entry->value("exitAfterLines", -1L);
  return fault;
}

void wait_for_fault(const VerbFault& fault) {
  // Must come before the wait, or a SIGTERM during it would still end the process. The signal
  // stays ignored after the return.
  if (fault.ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (fault.hang) {
    while (true) ::pause();
  }
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
}

}  // namespace kelmora::platform::tools::simctl
