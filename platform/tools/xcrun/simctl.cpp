/*
 * Turns a simctl command line into a call: `run` finds the first argument in the verb table and
 * hands the remaining arguments to that entry's function, whose result becomes the exit status.
 * The help text is printed from the same table, so a verb added there is both callable and listed.
 * A fault set for a verb is looked up before its function runs and can delay it or answer in its
 * place. The two device helpers are used in order, since `find_device` needs the catalog that
 * `load_catalog` returns.
 */
#include "platform/tools/xcrun/simctl.hpp"

#include <array>
#include <ostream>

#include "platform/tools/xcrun/simctl_faults.hpp"

namespace kelmora::platform::tools::simctl {

std::optional<coresim::DeviceCatalog> load_catalog(Context& context) {
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) {
    context.err << catalog.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*catalog);
}

error::Result<coresim::DeviceRecord> find_device(const coresim::DeviceSet& set, const coresim::DeviceCatalog& catalog,
                                                 std::string_view argument) {
  // Only the exact word "booted" needs the scan below; anything else goes to the set's own lookup,
  // whose error is passed on unchanged.
  if (argument != "booted") return set.find(argument, catalog);
  auto devices = set.list(catalog);
  if (!devices.ok()) return std::move(devices).error();
  for (auto& device : *devices)
    if (device.state == coresim::DeviceState::Booted) return std::move(device);
  return error::Error("Invalid device: booted");
}

std::span<const Verb> verbs() {
  // The table is a function-local static because the span returned here only points into it and
  // must outlive the call.
  static const std::array table{
      Verb{"list", "list [-j | --json] [devices | devicetypes | runtimes | pairs]", &list},
      Verb{"shutdown", "shutdown <device> | all", &shutdown},
      Verb{"erase", "erase <device> | all", &erase},
      Verb{"install", "install <device> <path>", &install},
      Verb{"uninstall", "uninstall <device> <app bundle identifier>", &uninstall},
      Verb{"get_app_container", "get_app_container <device> <app bundle identifier> [app | data]", &get_app_container},
      Verb{"launch", "launch [--stdout=<path>] [--stderr=<path>] <device> <app bundle identifier>", &launch},
      Verb{"terminate", "terminate <device> <app bundle identifier>", &terminate},
      Verb{"openurl", "openurl <device> <URL>", &openurl},
      Verb{"pbcopy", "pbcopy <device>", &pbcopy},
      Verb{"pbpaste", "pbpaste <device>", &pbpaste},
      Verb{"ui", "ui <device> appearance [light|dark]", &ui},
      Verb{"spawn",
           "spawn <device> log show --style ndjson [--last <n>s] [--info] [--debug] | "
           "spawn <device> log stream --style ndjson [--level default|info|debug] [--type log] [--ignore-dropped] | "
           "spawn <device> launchctl print user/501[/<service>] | "
           "spawn <device> launchctl getenv <name>",
           &spawn},
      Verb{"create", "create <name> <device type id> [<runtime id>]", &create},
      Verb{"pair", "pair <watch device> <phone device>", &pair},
      Verb{"boot", "boot <device>", &boot},
      Verb{"io",
           "io <device> screenshot [--type=png] <file> | "
           "io <device> recordVideo [--codec=h264] [--force] <file>",
           &io},
  };
  return table;
}

int run(Context& context, std::span<const std::string> args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    context.err << "usage: simctl <subcommand> ...\nSubcommands:\n";
    for (const auto& verb : verbs()) context.err << "\t" << verb.usage << "\n";
    // Help that was asked for ends with 0; a missing subcommand prints the same text but counts as
    // an error, 2.
    return args.empty() ? 2 : 0;
  }
  for (const auto& verb : verbs()) {
    if (verb.name != args[0]) continue;
    if (auto fault = verb_fault(verb.name)) {
      wait_for_fault(*fault);
      // A fault without a status is only a delay: after the wait, the real verb still runs.
      if (fault->status) {
        context.out << fault->stdout_text;
        context.err << fault->stderr_text;
        return *fault->status;
      }
    }
    return verb.run(context, args.subspan(1));
  }
  context.err << "Unrecognized subcommand: " << args[0] << "\n";
  return 64;
}

}  // namespace kelmora::platform::tools::simctl
