// The commands that stop the service and hand it to other tools: `kill`, `killall`, `pair`,
// `orvane expose`, `provider`, `core-simulator` and `link`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// The port of `pair` depends on whether a service is installed, so it cannot be given as a fixed
// default. This sentence explains the rule in help, and the option itself stays without a default.
constexpr std::string_view kPairPortHelp =
    "Defaults to the existing service port, or 4310 when the service is not installed";
constexpr std::string_view kLinkAbout =
    "Print a universal link that opens this simulator in KelMora Orvane (iOS) or the launchpad";

const DefaultText kPairBind{[] { return address_default(net::IpAddress()); }};
// Enum defaults are produced from the member itself and read back with to_member, so they follow
// the name given to that member instead of repeating it as a literal.
const DefaultText kPairVideoCodec{[] { return member_default(VideoCodecMode::Auto); }};
const DefaultText kPairAndroidGpu{[] { return member_default(AndroidGpuMode::Host); }};

const DefaultText kExposeOrvaneUrl{[] { return std::string("https://orvane.kelmora.app"); }};
// `expose` and `provider run` each hold their own 4310, and the number also appears in the help
// text for `pair`. Changing the port means changing all of these places.
const DefaultText kExposePort{[] { return decimal_default(4310); }};
const DefaultText kExposeBind{[] { return address_default(net::IpAddress::loopback_v4()); }};
// `expose` and `provider run` default to Software, whereas `pair` uses Auto, so the codec defaults
// are separate objects and must not be merged.
const DefaultText kExposeVideoCodec{[] { return member_default(VideoCodecMode::Software); }};

const DefaultText kProviderMaxCapacity{[] { return decimal_default(1); }};
const DefaultText kProviderSimulatorTemplate{[] { return std::string("iPhone 17 Pro"); }};
const DefaultText kProviderPort{[] { return decimal_default(4310); }};
const DefaultText kProviderVideoCodec{[] { return member_default(VideoCodecMode::Software); }};
const DefaultText kProviderStreamQuality{[] { return member_default(StreamQualityProfile::Smooth); }};

const DefaultText kLinkBase{[] { return std::string("https://kelmora.app"); }};

// Serves both `kill` and `killall`. It sets only the description, as neither takes arguments of
// its own, and their definitions differ in the type that is read.
void define_kill(CommandNode& command) { command.about = std::string(kKillAbout); }

void define_pair(CommandNode& pair) {
  add_value_option(pair, {.id = "port", .help = kPairPortHelp});
  add_value_option(pair, {.id = "bind", .default_text = &kPairBind});
  add_value_option(pair, {.id = "advertise_host"});
  add_value_option(pair, {.id = "client_root"});
  // The possible values are copied into the help text and not kept for checking. It is the
  // conversion to VideoCodecMode in read_pair that ties the typed name to a member.
  add_value_option(pair, {.id = "video_codec",
                          .default_text = &kPairVideoCodec,
                          .possible_values = possible_names<VideoCodecMode>()});
  add_value_option(pair, {.id = "android_gpu",
                          .default_text = &kPairAndroidGpu,
                          .possible_values = possible_names<AndroidGpuMode>()});
  add_flag_option(pair, {.id = "low_latency"});
  add_value_option(pair, {.id = "stream_quality", .possible_values = possible_names<StreamQualityProfile>()});
  add_value_option(pair, {.id = "local_stream_fps"});
  add_flag_option(pair, {.id = "json"});
}

error::Result<Command, ParseFailure> read_pair(const CommandNode& command) {
  ArgReader reader(command);
  commands::Pair pair;
  // Left empty when `--port` is missing, so that "not given" can be told from any port number and
  // the rule in kPairPortHelp can apply. The 16-bit type limits a given port to 65535.
  pair.port = reader.optional<std::uint16_t>("port", to_u16);
  pair.bind = reader.always<net::IpAddress>("bind", to_ip_address);
  pair.advertise_host = reader.optional<std::string>("advertise_host", to_text);
  pair.client_root = reader.optional<std::filesystem::path>("client_root", to_path);
  pair.video_codec = reader.always<VideoCodecMode>("video_codec", to_member<VideoCodecMode>);
  pair.android_gpu = reader.always<AndroidGpuMode>("android_gpu", to_member<AndroidGpuMode>);
  pair.low_latency = reader.flag("low_latency");
  // Quality and frame rate have no default, so their absence is passed on as such. Codec and GPU
  // mode, just above, have a value on every line.
  pair.stream_quality = reader.optional<StreamQualityProfile>("stream_quality", to_member<StreamQualityProfile>);
  pair.local_stream_fps = reader.optional<std::uint32_t>("local_stream_fps", to_u32);
  pair.json = reader.flag("json");
  return std::move(reader).finish<Command>(std::move(pair));
}

void define_orvane(CommandNode& orvane) {
  // The nested node is filled through the returned reference, so these options belong to `orvane
  // expose` and not to `orvane` itself.
  CommandNode& expose = add_nested(orvane, "expose");
  add_positional(expose, {.id = "simulator", .value_name = "SIMULATOR",
                          .help = "The simulator to expose: its name or UDID"});
  add_value_option(expose, {.id = "orvane_url", .default_text = &kExposeOrvaneUrl});
  add_value_option(expose, {.id = "port", .default_text = &kExposePort});
  add_value_option(expose, {.id = "bind", .default_text = &kExposeBind});
  add_flag_option(expose, {.id = "low_latency"});
  add_value_option(expose, {.id = "video_codec",
                            .default_text = &kExposeVideoCodec,
                            .possible_values = possible_names<VideoCodecMode>()});
  // No default on purpose of the reading below: quality is read as optional, so a line without it
  // carries no quality at all. In `provider run` the same option does have one.
  add_value_option(expose, {.id = "stream_quality", .possible_values = possible_names<StreamQualityProfile>()});
  require_nested(orvane);
}

error::Result<OrvaneCommand, ParseFailure> read_orvane_nested(const CommandNode& nested) {
  if (nested.word != orvane_commands::Expose::kWord) return unrecognized(nested);
  ArgReader reader(nested);
  orvane_commands::Expose expose;
  // The positional is not marked required, so a line without a simulator passes the declaration
  // and the field stays empty.
  expose.simulator = reader.optional<std::string>("simulator", to_text);
  expose.orvane_url = reader.always<std::string>("orvane_url", to_text);
  expose.port = reader.always<std::uint16_t>("port", to_u16);
  expose.bind = reader.always<net::IpAddress>("bind", to_ip_address);
  expose.low_latency = reader.flag("low_latency");
  expose.video_codec = reader.always<VideoCodecMode>("video_codec", to_member<VideoCodecMode>);
  expose.stream_quality = reader.optional<StreamQualityProfile>("stream_quality", to_member<StreamQualityProfile>);
  // Refuses a line that gives both options, by the names they were declared under. It has to stand
  // before finish, which consumes the reader and settles whether the result is a command or a
  // failure.
  reader.conflict("low_latency", "stream_quality");
  return std::move(reader).finish<OrvaneCommand>(std::move(expose));
}

error::Result<Command, ParseFailure> read_orvane(const CommandNode& orvane) {
  return read_group<commands::Orvane, OrvaneCommand>(orvane, &read_orvane_nested);
}

void define_provider(CommandNode& provider) {
  CommandNode& connect = add_nested(provider, "connect");
  // `connect` demands the URL and the host id, while `run` below accepts the same two options
  // without requiring them. The readings mirror this with `always` there and `optional` here in
  // `run`, so a change to `required` must be carried over.
  add_value_option(connect, {.id = "orvane_url", .required = true});
  add_value_option(connect, {.id = "host_id", .required = true});
  add_value_option(connect, {.id = "host_token"});
  add_value_option(connect, {.id = "config"});
  add_value_option(connect, {.id = "work_root"});

  // Nested nodes are held by pointer, so adding this one does not move the node that `connect`
  // refers to.
  CommandNode& run = add_nested(provider, "run");
  add_value_option(run, {.id = "config"});
  add_value_option(run, {.id = "orvane_url"});
  add_value_option(run, {.id = "host_id"});
  add_value_option(run, {.id = "host_token"});
  add_value_option(run, {.id = "work_root"});
  // Only the options from here on have defaults. The connection settings above have none, so it
  // stays visible which of them were given on the line.
  add_value_option(run, {.id = "max_capacity", .default_text = &kProviderMaxCapacity});
  add_value_option(run, {.id = "simulator_template", .default_text = &kProviderSimulatorTemplate});
  add_value_option(run, {.id = "port", .default_text = &kProviderPort});
  add_value_option(run, {.id = "video_codec",
                         .default_text = &kProviderVideoCodec,
                         .possible_values = possible_names<VideoCodecMode>()});
  add_value_option(run, {.id = "stream_quality",
                         .default_text = &kProviderStreamQuality,
                         .possible_values = possible_names<StreamQualityProfile>()});

  // With a single option there is no need to name the node; the reference from add_nested goes
  // straight into the declaration.
  add_value_option(add_nested(provider, "status"), {.id = "config"});
  require_nested(provider);
}

// One reader serves whichever branch matches, since all three read from the same node. The
// branches build different types, and each finish call wraps its own in ProviderCommand.
error::Result<ProviderCommand, ParseFailure> read_provider_nested(const CommandNode& nested) {
  namespace pc = provider_commands;
  ArgReader reader(nested);
  const std::string& word = nested.word;
  if (word == pc::Connect::kWord) {
    pc::Connect connect;
    // Neither option has a default; being required is what guarantees `always` a value. The token
    // is not required and is read as optional, so its absence is passed on and not refused here.
    connect.orvane_url = reader.always<std::string>("orvane_url", to_text);
    connect.host_id = reader.always<std::string>("host_id", to_text);
    connect.host_token = reader.optional<std::string>("host_token", to_text);
    connect.config = reader.optional<std::filesystem::path>("config", to_path);
    connect.work_root = reader.optional<std::filesystem::path>("work_root", to_path);
    return std::move(reader).finish<ProviderCommand>(std::move(connect));
  }
  if (word == pc::Run::kWord) {
    pc::Run run;
    // These five stay optional, so a missing one reaches the command as empty instead of as an
    // empty string or path.
    run.config = reader.optional<std::filesystem::path>("config", to_path);
    run.orvane_url = reader.optional<std::string>("orvane_url", to_text);
    run.host_id = reader.optional<std::string>("host_id", to_text);
    run.host_token = reader.optional<std::string>("host_token", to_text);
    run.work_root = reader.optional<std::filesystem::path>("work_root", to_path);
    run.max_capacity = reader.always<std::uint32_t>("max_capacity", to_u32);
    run.simulator_template = reader.always<std::string>("simulator_template", to_text);
    run.port = reader.always<std::uint16_t>("port", to_u16);
    run.video_codec = reader.always<VideoCodecMode>("video_codec", to_member<VideoCodecMode>);
    // Read with `always`, unlike in `expose`, because the declaration supplies Smooth when the
    // option is absent.
    run.stream_quality = reader.always<StreamQualityProfile>("stream_quality", to_member<StreamQualityProfile>);
    return std::move(reader).finish<ProviderCommand>(std::move(run));
  }
  if (word == pc::Status::kWord) {
    pc::Status status;
    status.config = reader.optional<std::filesystem::path>("config", to_path);
    return std::move(reader).finish<ProviderCommand>(std::move(status));
  }
  return unrecognized(nested);
}

error::Result<Command, ParseFailure> read_provider(const CommandNode& provider) {
  return read_group<commands::Provider, ProviderCommand>(provider, &read_provider_nested);
}

void define_core_simulator(CommandNode& core_simulator) {
  // The three nested commands take no arguments here, so the returned references are not needed.
  add_nested(core_simulator, "start");
  add_nested(core_simulator, "shutdown");
  add_nested(core_simulator, "restart");
  require_nested(core_simulator);
}

// No reader is made because there is nothing to read: the choice of the empty type carries the
// whole meaning. If one of these commands gains an option, its branch has to go through an
// ArgReader as the other groups do.
error::Result<CoreSimulatorCommand, ParseFailure> read_core_simulator_nested(const CommandNode& nested) {
  namespace cc = core_simulator_commands;
  const std::string& word = nested.word;
  if (word == cc::Start::kWord) return CoreSimulatorCommand{cc::Start{}};
  if (word == cc::Shutdown::kWord) return CoreSimulatorCommand{cc::Shutdown{}};
  if (word == cc::Restart::kWord) return CoreSimulatorCommand{cc::Restart{}};
  return unrecognized(nested);
}

error::Result<Command, ParseFailure> read_core_simulator(const CommandNode& core_simulator) {
  return read_group<commands::CoreSimulator, CoreSimulatorCommand>(core_simulator, &read_core_simulator_nested);
}

void define_link(CommandNode& link) {
  link.about = std::string(kLinkAbout);
  add_positional(link, {.id = "simulator", .value_name = "UDID_OR_NAME",
                        .help = "The simulator the link opens: its name or UDID"});
  // The base address has a default, so the field is filled on every line and can be a plain
  // string, while the simulator may be missing and is optional.
  add_value_option(link, {.id = "base", .default_text = &kLinkBase});
  add_flag_option(link, {.id = "json"});
}

error::Result<Command, ParseFailure> read_link(const CommandNode& command) {
  ArgReader reader(command);
  commands::Link link;
  link.simulator = reader.optional<std::string>("simulator", to_text);
  // Kept as text without parsing it as an address, so a malformed base is not noticed in this
  // reading.
  link.base = reader.always<std::string>("base", to_text);
  link.json = reader.flag("json");
  return std::move(reader).finish<Command>(std::move(link));
}

}  // namespace

// The two definitions share the declaring function and differ only in the type handed to
// read_plain, which is how `kill` and `killall` stay distinct after parsing.
const CommandDefinition kKillDefinition{&define_kill, &read_plain<commands::Kill>};
const CommandDefinition kKillallDefinition{&define_kill, &read_plain<commands::Killall>};
const CommandDefinition kPairDefinition{&define_pair, &read_pair};
// For a group, the definition points at the outer reading, which passes the nested one to
// read_group. Each nested reading is therefore reached only through its group and has no
// definition of its own.
const CommandDefinition kOrvaneDefinition{&define_orvane, &read_orvane};
const CommandDefinition kProviderDefinition{&define_provider, &read_provider};
const CommandDefinition kCoreSimulatorDefinition{&define_core_simulator, &read_core_simulator};
const CommandDefinition kLinkDefinition{&define_link, &read_link};

}  // namespace kelmora::cli
