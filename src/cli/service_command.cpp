// `service`: ten nested commands that start, install, restart, reset, stop, kill and inspect
// the background service, and the hidden `run` under which the service process itself runs.
#include <type_traits>

#include <fmt/format.h>

#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// Stands in for the default text that `restart` does not get for its port. The 4310 is plain text
// here, so it has to be changed together with the number in `LaunchDefaults::port`.
constexpr std::string_view kRestartPortHelp = "Defaults to the existing service port, or 4310 when no service state exists";

//! The defaults of one command's launch set; each command owns its own texts.
struct LaunchDefaults {
  // The defaults are kept as text producers, so the value shown to the user and the value read
  // when the option is missing come from one place.
  DefaultText port{[] { return decimal_default(4310); }};
  DefaultText bind{[] { return address_default(net::IpAddress::loopback_v4()); }};
  DefaultText video_codec{[] { return member_default(VideoCodecMode::Auto); }};
  DefaultText android_gpu{[] { return member_default(AndroidGpuMode::Host); }};
};

// The options are given the addresses of these objects' members, which is why the objects live at
// namespace scope and not inside `define_service`.
const LaunchDefaults kStartDefaults;
const LaunchDefaults kOnDefaults;
const LaunchDefaults kRestartDefaults;  // its port has no default
const LaunchDefaults kResetDefaults;
const LaunchDefaults kRunDefaults;
const DefaultText kRunServerKind{[] { return member_default(config::ServerKind::Standalone); }};

// Tells `add_launch_set` whether the port option gets a default text or only the help that
// describes the fallback.
enum class PortDefault { Given, Absent };

// Declares the nine options shared by `start`, `on`, `restart`, `reset` and `run`.
// `read_launch_set` looks them up by the same ids, so an option added here needs a matching read
// there. With `PortDefault::Absent` the port member of `defaults` goes unused.
void add_launch_set(CommandNode& command, const LaunchDefaults& defaults, PortDefault port) {
  if (port == PortDefault::Given)
    add_value_option(command, {.id = "port", .default_text = &defaults.port});
  else
    add_value_option(command, {.id = "port", .help = kRestartPortHelp});
  add_value_option(command, {.id = "bind", .default_text = &defaults.bind});
  add_value_option(command, {.id = "advertise_host"});
  add_value_option(command, {.id = "client_root"});
  // The possible values come from the same enum that `to_member` matches against when reading, so
  // a new member of the set reaches both the help and the parser.
  add_value_option(command, {.id = "video_codec",
                             .default_text = &defaults.video_codec,
                             .possible_values = possible_names<VideoCodecMode>()});
  add_value_option(command, {.id = "android_gpu",
                             .default_text = &defaults.android_gpu,
                             .possible_values = possible_names<AndroidGpuMode>()});
  add_flag_option(command, {.id = "low_latency"});
  add_value_option(command, {.id = "stream_quality", .possible_values = possible_names<StreamQualityProfile>()});
  add_value_option(command, {.id = "local_stream_fps"});
}

// Builds the tree of nested commands under `service`. The words given to `add_nested` are the ones
// `read_service_subcommand` compares against, and each command must declare at least the options
// its branch there reads.
void define_service(CommandNode& service) {
  add_launch_set(add_nested(service, "start"), kStartDefaults, PortDefault::Given);

  CommandNode& on = add_nested(service, "on");
  add_launch_set(on, kOnDefaults, PortDefault::Given);
  // The access token is not part of the launch set because `start` and `restart` do not take it;
  // `on`, `reset` and `run` each add it themselves.
  add_value_option(on, {.id = "access_token"});

  add_launch_set(add_nested(service, "restart"), kRestartDefaults, PortDefault::Absent);

  CommandNode& reset = add_nested(service, "reset");
  add_launch_set(reset, kResetDefaults, PortDefault::Given);
  add_value_option(reset, {.id = "access_token"});

  add_nested(service, "stop");
  // `kill` and `killall` share one description but stay two commands, and they are read into two
  // different types.
  add_nested(service, "kill", std::string(kKillAbout));
  add_nested(service, "killall", std::string(kKillAbout));
  add_nested(service, "status");
  add_nested(service, "off");

  CommandNode& run = add_nested(service, "run");
  run.hidden = true;  // parses, but is left out of the listing
  add_value_option(run, {.id = "metadata_path"});
  add_launch_set(run, kRunDefaults, PortDefault::Given);
  add_value_option(run, {.id = "access_token"});
  add_value_option(run, {.id = "pairing_code"});
  // Hidden from the help but still with a default, since `read_service_subcommand` reads it with
  // `always` and so expects a value even when the option is not given.
  add_value_option(run, {.id = "server_kind",
                          .default_text = &kRunServerKind,
                          .possible_values = possible_names<config::ServerKind>(),
                          .hidden = true});

  require_nested(service);
}

// Reads what `add_launch_set` declared. `Port` must agree with the `PortDefault` used for the same
// command: `std::uint16_t` goes with `Given`, because `always` relies on the default text, and
// `std::optional<std::uint16_t>` goes with `Absent`, where a missing port stays empty so that
// later code can tell it from a chosen one.
template <class Port>
BasicLaunchSet<Port> read_launch_set(ArgReader& reader) {
  BasicLaunchSet<Port> launch;
  // The choice has to be made at compile time: an optional result cannot be assigned to a plain
  // `std::uint16_t`, so an ordinary `if` would not compile for that instantiation.
  if constexpr (std::is_same_v<Port, std::uint16_t>)
    launch.port = reader.always<std::uint16_t>("port", to_u16);
  else
    launch.port = reader.optional<std::uint16_t>("port", to_u16);
  launch.bind = reader.always<net::IpAddress>("bind", to_ip_address);
  launch.advertise_host = reader.optional<std::string>("advertise_host", to_text);
  launch.client_root = reader.optional<std::filesystem::path>("client_root", to_path);
  launch.video_codec = reader.always<VideoCodecMode>("video_codec", to_member<VideoCodecMode>);
  launch.android_gpu = reader.always<AndroidGpuMode>("android_gpu", to_member<AndroidGpuMode>);
  launch.low_latency = reader.flag("low_latency");
  launch.stream_quality = reader.optional<StreamQualityProfile>("stream_quality", to_member<StreamQualityProfile>);
  // Uses its own converter because the range is narrower than the type: "60" is taken, while "10"
  // is refused although it fits in 32 bits.
  launch.local_stream_fps = reader.optional<std::uint32_t>("local_stream_fps", to_local_stream_fps);
  return launch;
}

// Turns the nested command that was chosen into the matching alternative of `ServiceCommand`.
// Conversion errors do not stop the reads; they stay in `reader` until `finish` is called, so each
// branch that reads options has to end with `finish` to report them.
error::Result<ServiceCommand, ParseFailure> read_service_subcommand(const CommandNode& nested) {
  namespace sc = service_commands;
  ArgReader reader(nested);
  const std::string& word = nested.word;
  // `std::move` is only a cast here, and the argument is evaluated before the body of `finish`
  // runs, so the launch set is completely read from `reader` by then. For `--port 70000` the
  // refusal from `to_u16` is already recorded at that point.
  if (word == "start") return std::move(reader).finish<ServiceCommand>(sc::Start{read_launch_set<std::uint16_t>(reader)});
  // `on` and `reset` carry the same two fields, so they are read once and only the wrapping type
  // differs. The moves do not clash, since the first return leaves the function.
  if (word == "on" || word == "reset") {
    LaunchSet launch = read_launch_set<std::uint16_t>(reader);
    auto access_token = reader.optional<std::string>("access_token", to_text);
    if (word == "on") return std::move(reader).finish<ServiceCommand>(sc::On{std::move(launch), std::move(access_token)});
    return std::move(reader).finish<ServiceCommand>(sc::Reset{std::move(launch), std::move(access_token)});
  }
  if (word == "restart")
    return std::move(reader).finish<ServiceCommand>(sc::Restart{read_launch_set<std::optional<std::uint16_t>>(reader)});
  // The commands from here to `off` declare no options, so there is nothing to read and no error
  // to collect, and the result is built without `finish`.
  if (word == "stop") return ServiceCommand{sc::Stop{}};
  if (word == "kill") return ServiceCommand{sc::Kill{}};
  if (word == "killall") return ServiceCommand{sc::Killall{}};
  if (word == "status") return ServiceCommand{sc::Status{}};
  if (word == "off") return ServiceCommand{sc::Off{}};
  if (word == "run") {
    sc::Run run;
    run.metadata_path = reader.optional<std::filesystem::path>("metadata_path", to_path);
    run.launch = read_launch_set<std::uint16_t>(reader);
    run.access_token = reader.optional<std::string>("access_token", to_text);
    run.pairing_code = reader.optional<std::string>("pairing_code", to_text);
    run.server_kind = reader.always<config::ServerKind>("server_kind", to_member<config::ServerKind>);
    return std::move(reader).finish<ServiceCommand>(std::move(run));
  }
  // Reached when no branch above matches, which includes a command added in `define_service`
  // without a branch here.
  return unrecognized(nested);
}

// Hands the nested command to `read_service_subcommand` through `read_group`, which makes the
// `commands::Service` result from it.
error::Result<Command, ParseFailure> read_service(const CommandNode& service) {
  return read_group<commands::Service, ServiceCommand>(service, &read_service_subcommand);
}

}  // namespace

const CommandDefinition kServiceDefinition{&define_service, &read_service};

}  // namespace kelmora::cli
