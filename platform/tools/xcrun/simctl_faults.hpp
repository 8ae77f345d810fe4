#pragma once
// Fault switches of the simctl stand-in, for tests of the error roads: `<device set>/
// simctl-faults.json`, an object from verb name to
//   {"status": N, "stderr": "text", "stdout": "text", "delayMs": N, "hang": true,
//    "ignoreTerm": true}
// ("ui appearance set" switches the setting form of `ui` alone; "io screenshot" and
// "io recordVideo" the two io operations.) For "io recordVideo" a "stderr" text without
// "status" is written before recording, and three more switches apply:
//   {"noStartMessage": true, "ignoreInterrupt": true, "finalizeDelayMs": N}
// "spawn log stream" switches the streaming log alone, with two more:
//   {"badLines": true, "exitAfterLines": N}
// (first a line that is not JSON, a broken JSON line and a record whose message holds a byte
// that is not UTF-8; and an exit, status 0, once N lines are written).
// A verb with an entry waits `delayMs` (or forever with "hang"; "ignoreTerm" ignores SIGTERM
// meanwhile), then, when "status" is given, writes the texts and exits with it instead of running.
// The "boot" entry's wait also holds every boot of the simulated CoreSimulator (the private
// boot road of a service), which ignores "status" and "ignoreTerm".
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::platform::tools::simctl {

struct VerbFault {
  std::optional<int> status;
  std::string stdout_text, stderr_text;
  long delay_ms = 0;
  bool hang = false;
  bool ignore_term = false;
  bool no_start_message = false;
  bool ignore_interrupt = false;
  long finalize_delay_ms = 0;
  bool bad_lines = false;
  long exit_after_lines = -1;
};

//! The fault switched on for `verb`, if any; an unreadable file switches nothing.
std::optional<VerbFault> verb_fault(std::string_view verb);

//! Applies the wait of `fault`.
void wait_for_fault(const VerbFault& fault);

}  // namespace kelmora::platform::tools::simctl
