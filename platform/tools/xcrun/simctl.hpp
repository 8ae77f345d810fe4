#pragma once
#include <filesystem>
// The simctl verbs of the xcrun stand-in, one table entry per verb; each reads and writes the
// simulated device set.
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"

namespace kelmora::platform::tools::simctl {

struct Context {
  std::ostream& out;
  std::ostream& err;
};

//! The simulated developer directory's device types and runtimes; none, with the error written,
//! when they cannot be read (the verb then ends with status 1).
std::optional<coresim::DeviceCatalog> load_catalog(Context& context);

//! The device an argument names: its UDID, or "booted" for the booted device (the first in
//! list order when several are); fails with "Invalid device: <argument>".
error::Result<coresim::DeviceRecord> find_device(const coresim::DeviceSet& set, const coresim::DeviceCatalog& catalog,
                                                 std::string_view argument);

//! A verb: its arguments after the verb name; returns the exit status.
using VerbFunction = int (*)(Context& context, std::span<const std::string> args);

struct Verb {
  std::string_view name;
  std::string_view usage;
  VerbFunction run;
};

//! Every verb, in the order the help lists them.
std::span<const Verb> verbs();

//! Runs `simctl ARGS…`.
int run(Context& context, std::span<const std::string> args);

// Verbs.
int list(Context& context, std::span<const std::string> args);
int shutdown(Context& context, std::span<const std::string> args);
int erase(Context& context, std::span<const std::string> args);
// Apps, pasteboard, appearance and log (simctl_apps.cpp).
int install(Context& context, std::span<const std::string> args);
int uninstall(Context& context, std::span<const std::string> args);
int get_app_container(Context& context, std::span<const std::string> args);
int launch(Context& context, std::span<const std::string> args);
int terminate(Context& context, std::span<const std::string> args);
int openurl(Context& context, std::span<const std::string> args);
int pbcopy(Context& context, std::span<const std::string> args);
int pbpaste(Context& context, std::span<const std::string> args);
int ui(Context& context, std::span<const std::string> args);
int spawn(Context& context, std::span<const std::string> args);
//! `launchctl ARGS…` inside the booted device whose host listens on `host_socket` and whose
//! remote-inspector daemon on `inspector_socket` (empty when none runs) (simctl_launchctl.cpp).
int launchctl(Context& context, const std::string& host_socket, const std::string& inspector_socket,
              std::span<const std::string> args);
//! `log stream …` of the booted device in `device_dir` whose host runs as `host_pid`
//! (simctl_log_stream.cpp).
int log_stream(Context& context, const std::filesystem::path& device_dir, long host_pid,
               std::span<const std::string> args);
int create(Context& context, std::span<const std::string> args);
int pair(Context& context, std::span<const std::string> args);
int boot(Context& context, std::span<const std::string> args);
//! `io DEVICE screenshot …` and `io DEVICE recordVideo …` (simctl_io.cpp).
int io(Context& context, std::span<const std::string> args);

}  // namespace kelmora::platform::tools::simctl
