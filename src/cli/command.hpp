/*
 * Holds one parsed command line as plain values. A read function builds the record of the chosen
 * word and wraps it in `Command`; a group record carries a second variant in its member `command`,
 * so a nested command sits two variants deep. The alternative held says which command was chosen,
 * and its fields say with what arguments. command_words walks the same two levels to rebuild the
 * words. Text arguments are owned strings, so they outlive the parse tree they were read from.
 * Defaulted equality runs through the records, which lets two whole `Cli` values be compared.
 */
#pragma once
// The parsed command line: the root record `Cli` with the five root options and the chosen
// command as a `Command` value holding that command's typed arguments. The records apply no
// defaults of their own: the definitions supply them, so every field that is neither optional
// nor a list is set by the reading. Each command record names its own word (`kWord`).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/value_sets.hpp"
#include "config/config.hpp"
#include "net/ip_address.hpp"

namespace kelmora::cli {

//! The service launch options shared by `service start`, `on`, `restart`, `reset` and `run`.
template <class Port>
struct BasicLaunchSet {
  // The braces serve both instantiations: a plain std::uint16_t starts at 0, while the
  // std::optional one starts empty.
  Port port{};
  net::IpAddress bind;
  // An empty optional means the line gave no value, which stays distinct from a given but empty
  // string.
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> client_root;
  VideoCodecMode video_codec{};
  AndroidGpuMode android_gpu{};
  bool low_latency = false;
  std::optional<StreamQualityProfile> stream_quality;
  std::optional<std::uint32_t> local_stream_fps;

  // Compares member by member in declaration order, so a field added above joins the comparison by
  // itself, provided its type has ==.
  bool operator==(const BasicLaunchSet&) const = default;
};

//! `port` is always set (default 4310).
using LaunchSet = BasicLaunchSet<std::uint16_t>;
//! `service restart`: `port` is absent unless given.
using RestartLaunchSet = BasicLaunchSet<std::optional<std::uint16_t>>;

//! The element selector of `wait-for` and `assert`; every field is optional.
struct SelectorArgs {
  // These strings are tested for presence and not for content: an id given as an empty string
  // still makes given() true.
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> element_type;
  // given() asks whether the optional is engaged, so index 0 counts as given; a test on the number
  // itself would miss it.
  std::optional<std::size_t> index;

  //! Whether any of the five is present.
  bool given() const { return id || label || value || element_type || index; }
  //! {"elementType", "id", "index", "label", "value"}: each null when absent.
  static nlohmann::json to_json(const SelectorArgs& selector);

  bool operator==(const SelectorArgs&) const = default;
};

//! An option that may stand alone or carry a value: absent, present without a value
//! (`value` empty), or present with one.
struct OptionalValueOption {
  // This is the inner of the two optionals in ThreeStateText, so it may be looked at only after
  // the outer one is known to be engaged.
  std::optional<std::string> value;

  // Keeps the three states apart: an absent ThreeStateText is unequal to one holding
  // OptionalValueOption{}, although neither carries text.
  bool operator==(const OptionalValueOption&) const = default;
};
using ThreeStateText = std::optional<OptionalValueOption>;

using Point = std::pair<double, double>;

namespace orvane_commands {
// The group's variant has this one alternative, yet it has to be a variant: command_words calls
// std::visit on the `command` member of a group, which a bare Expose would not satisfy.
struct Expose {
  static constexpr std::string_view kWord = "expose";
  std::optional<std::string> simulator;
  std::string orvane_url;
  std::uint16_t port = 0;
  net::IpAddress bind;
  bool low_latency = false;
  VideoCodecMode video_codec{};
  std::optional<StreamQualityProfile> stream_quality;
  bool operator==(const Expose&) const = default;
};
}  // namespace orvane_commands
using OrvaneCommand = std::variant<orvane_commands::Expose>;

namespace provider_commands {
// The URL and host id are plain strings here but optional in `Run` below, so code shared by the
// two must handle absence for `Run`.
struct Connect {
  static constexpr std::string_view kWord = "connect";
  std::string orvane_url;
  std::string host_id;
  //! None: taken from KELMORA_HOST_TOKEN in the caller's environment, so the token need not
  //! sit on a command line.
  std::optional<std::string> host_token;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> work_root;
  bool operator==(const Connect&) const = default;
};
// Shares its word with service_commands::Run. A word is unique only within its group, so it
// identifies a command only together with the group's word: "provider run" against "service run".
struct Run {
  static constexpr std::string_view kWord = "run";
  std::optional<std::filesystem::path> config;
  std::optional<std::string> orvane_url;
  std::optional<std::string> host_id;
  std::optional<std::string> host_token;
  std::optional<std::filesystem::path> work_root;
  std::uint32_t max_capacity = 0;
  std::string simulator_template;
  std::uint16_t port = 0;
  VideoCodecMode video_codec{};
  // A plain value here, where the launch sets hold an optional: a consumer of this record cannot
  // tell a quality given on the line from a default filled in by the reading.
  StreamQualityProfile stream_quality{};
  bool operator==(const Run&) const = default;
};
struct Status {
  static constexpr std::string_view kWord = "status";
  std::optional<std::filesystem::path> config;
  bool operator==(const Status&) const = default;
};
}  // namespace provider_commands
using ProviderCommand = std::variant<provider_commands::Connect, provider_commands::Run, provider_commands::Status>;

namespace maestro_commands {
struct Test {
  static constexpr std::string_view kWord = "test";
  // Keeps the words as one list in which no element has a meaning of its own; sorting them out is
  // left to the consumer.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> artifacts_dir;
  bool continue_on_error = false;
  bool operator==(const Test&) const = default;
};
}  // namespace maestro_commands
using MaestroCommand = std::variant<maestro_commands::Test>;

namespace service_commands {

struct Start {
  static constexpr std::string_view kWord = "start";
  LaunchSet launch;
  bool operator==(const Start&) const = default;
};
// Has the same fields as `Reset`, but they are separate types so that the variant, and any visit
// of it, can tell the two commands apart.
struct On {
  static constexpr std::string_view kWord = "on";
  LaunchSet launch;
  std::optional<std::string> access_token;
  bool operator==(const On&) const = default;
};
struct Restart {
  static constexpr std::string_view kWord = "restart";
  // A different instantiation from LaunchSet, so neither converts to the other. The port may be
  // empty and must be checked before it is used; the other fields behave as in LaunchSet.
  RestartLaunchSet launch;
  bool operator==(const Restart&) const = default;
};
struct Reset {
  static constexpr std::string_view kWord = "reset";
  LaunchSet launch;
  std::optional<std::string> access_token;
  bool operator==(const Reset&) const = default;
};
// Carries no data: being the held alternative is the whole message, and two values of this type
// always compare equal.
struct Stop {
  static constexpr std::string_view kWord = "stop";
  bool operator==(const Stop&) const = default;
};
// Not the same type as commands::Kill, although both have the word "kill". command_words gives
// "service kill" for this one and "kill" for the other.
struct Kill {
  static constexpr std::string_view kWord = "kill";
  bool operator==(const Kill&) const = default;
};
struct Killall {
  static constexpr std::string_view kWord = "killall";
  bool operator==(const Killall&) const = default;
};
struct Status {
  static constexpr std::string_view kWord = "status";
  bool operator==(const Status&) const = default;
};
struct Off {
  static constexpr std::string_view kWord = "off";
  bool operator==(const Off&) const = default;
};
//! The service process itself (hidden from help); what a starter may pass to it.
struct Run {
  static constexpr std::string_view kWord = "run";
  std::optional<std::filesystem::path> metadata_path;
  LaunchSet launch;
  // Sits beside the launch set and not inside it, because `Start` and `Restart` use launch sets
  // without carrying a token.
  std::optional<std::string> access_token;
  std::optional<std::string> pairing_code;
  config::ServerKind server_kind{};
  bool operator==(const Run&) const = default;
};

}  // namespace service_commands

//! The ten nested commands of `service`, in help order.
using ServiceCommand =
    std::variant<service_commands::Start, service_commands::On, service_commands::Restart, service_commands::Reset,
                 service_commands::Stop, service_commands::Kill, service_commands::Killall, service_commands::Status,
                 service_commands::Off, service_commands::Run>;

namespace core_simulator_commands {
// Another "start", next to those of `service` and `camera`; the enclosing namespace keeps the
// types apart, so qualify the name when visiting.
struct Start {
  static constexpr std::string_view kWord = "start";
  bool operator==(const Start&) const = default;
};
struct Shutdown {
  static constexpr std::string_view kWord = "shutdown";
  bool operator==(const Shutdown&) const = default;
};
struct Restart {
  static constexpr std::string_view kWord = "restart";
  bool operator==(const Restart&) const = default;
};
}  // namespace core_simulator_commands
using CoreSimulatorCommand =
    std::variant<core_simulator_commands::Start, core_simulator_commands::Shutdown, core_simulator_commands::Restart>;

namespace pasteboard_commands {
struct Get {
  static constexpr std::string_view kWord = "get";
  std::optional<std::string> udid;
  bool operator==(const Get&) const = default;
};
// The text can come from the words, from standard input or from a file. The fields are
// independent, so the type itself does not rule out several sources, or none, being set.
struct Set {
  static constexpr std::string_view kWord = "set";
  std::vector<std::string> args;
  bool stdin = false;
  std::optional<std::filesystem::path> file;
  bool operator==(const Set&) const = default;
};
}  // namespace pasteboard_commands
using PasteboardCommand = std::variant<pasteboard_commands::Get, pasteboard_commands::Set>;

namespace camera_commands {
struct Sources {
  static constexpr std::string_view kWord = "sources";
  bool operator==(const Sources&) const = default;
};
struct Start {
  static constexpr std::string_view kWord = "start";
  std::vector<std::string> args;
  std::optional<std::string> file;
  // Read it in two steps: `webcam.has_value()` says whether the option was given, and then
  // `webcam->value` says whether it carried text. An engaged option with an empty `value` is a
  // request, not an absence.
  ThreeStateText webcam;
  // Always has a value in this record, whereas `Switch` keeps it optional so that its consumer can
  // see that the line named no mirror setting.
  std::string mirror;
  bool operator==(const Start&) const = default;
};
struct Switch {
  static constexpr std::string_view kWord = "switch";
  std::optional<std::string> udid;
  std::optional<std::string> file;
  ThreeStateText webcam;
  bool placeholder = false;
  std::optional<std::string> mirror;
  bool operator==(const Switch&) const = default;
};
struct Status {
  static constexpr std::string_view kWord = "status";
  std::optional<std::string> udid;
  bool operator==(const Status&) const = default;
};
struct Stop {
  static constexpr std::string_view kWord = "stop";
  std::optional<std::string> udid;
  bool operator==(const Stop&) const = default;
};
}  // namespace camera_commands
using CameraCommand = std::variant<camera_commands::Sources, camera_commands::Start, camera_commands::Switch,
                                   camera_commands::Status, camera_commands::Stop>;

//! The fifty top-level commands, one record each.
namespace commands {

//! A command whose only argument is one optional positional UDID.
template <class Self>
struct UdidOnly {
  // `Self` is not used in the body; it gives each derived command a base type of its own.
  // Comparing a `Boot` with a `Shutdown` therefore does not compile, though both consist of just
  // this field. read_udid_only fills the field by this name.
  std::optional<std::string> udid;
  bool operator==(const UdidOnly&) const = default;
};

// As the first alternative of `Command`, this is what a default-constructed `Command`, and so a
// default-constructed `Cli`, holds until another command is assigned.
struct Kill {
  static constexpr std::string_view kWord = "kill";
  bool operator==(const Kill&) const = default;
};
struct Killall {
  static constexpr std::string_view kWord = "killall";
  bool operator==(const Killall&) const = default;
};
// Repeats the launch set's nine fields directly and adds `json`, with the port optional as for
// `service restart`. A field added to BasicLaunchSet does not appear here by itself.
struct Pair {
  static constexpr std::string_view kWord = "pair";
  std::optional<std::uint16_t> port;
  net::IpAddress bind;
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> client_root;
  VideoCodecMode video_codec{};
  AndroidGpuMode android_gpu{};
  bool low_latency = false;
  std::optional<StreamQualityProfile> stream_quality;
  std::optional<std::uint32_t> local_stream_fps;
  bool json = false;
  bool operator==(const Pair&) const = default;
};
struct Orvane {
  static constexpr std::string_view kWord = "orvane";
  // The name `command` matters: command_words detects groups by a member of that name. Renaming it
  // would still compile there, but the result would shrink from "orvane expose" to "orvane".
  OrvaneCommand command;
  bool operator==(const Orvane&) const = default;
};
struct Provider {
  static constexpr std::string_view kWord = "provider";
  ProviderCommand command;
  bool operator==(const Provider&) const = default;
};
struct Maestro {
  static constexpr std::string_view kWord = "maestro";
  MaestroCommand command;
  bool operator==(const Maestro&) const = default;
};
struct Service {
  static constexpr std::string_view kWord = "service";
  // read_group builds a group as `Group{nested}`, which initialises the first member. A field
  // declared ahead of this one would take that place and break the construction.
  ServiceCommand command;
  bool operator==(const Service&) const = default;
};
struct CoreSimulator {
  static constexpr std::string_view kWord = "core-simulator";
  CoreSimulatorCommand command;
  bool operator==(const CoreSimulator&) const = default;
};
struct List {
  static constexpr std::string_view kWord = "list";
  ListFormat format{};
  bool operator==(const List&) const = default;
};
struct Use {
  static constexpr std::string_view kWord = "use";
  // Mandatory here, hence a plain string and no UdidOnly base, whose optional would let the
  // command through without a device.
  std::string udid;
  bool operator==(const Use&) const = default;
};
// Inherits the base's equality, which sees just the base's fields. That is complete as long as the
// derived record adds nothing but its static word; a data member added here would be ignored by ==
// unless the record declares its own.
struct Boot : UdidOnly<Boot> {
  static constexpr std::string_view kWord = "boot";
};
struct Shutdown : UdidOnly<Shutdown> {
  static constexpr std::string_view kWord = "shutdown";
};
struct OpenUrl {
  static constexpr std::string_view kWord = "open-url";
  // Words are kept unsplit, with no separate UDID field, so a consumer has to work out from the
  // list which element is which.
  std::vector<std::string> args;
  bool operator==(const OpenUrl&) const = default;
};
struct Launch {
  static constexpr std::string_view kWord = "launch";
  std::vector<std::string> args;
  bool operator==(const Launch&) const = default;
};
struct ToggleAppearance : UdidOnly<ToggleAppearance> {
  static constexpr std::string_view kWord = "toggle-appearance";
};
struct Erase : UdidOnly<Erase> {
  static constexpr std::string_view kWord = "erase";
};
struct Install {
  static constexpr std::string_view kWord = "install";
  std::vector<std::string> args;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  static constexpr std::string_view kWord = "uninstall";
  std::vector<std::string> args;
  bool operator==(const Uninstall&) const = default;
};
struct Pasteboard {
  static constexpr std::string_view kWord = "pasteboard";
  PasteboardCommand command;
  bool operator==(const Pasteboard&) const = default;
};
struct Camera {
  static constexpr std::string_view kWord = "camera";
  CameraCommand command;
  bool operator==(const Camera&) const = default;
};
struct Logs {
  static constexpr std::string_view kWord = "logs";
  std::optional<std::string> udid;
  // Fractional, as in `Record`, while `Sample` counts whole seconds: 2.5 fits here but not there.
  double seconds = 0;
  std::size_t limit = 0;
  bool operator==(const Logs&) const = default;
};
struct Processes : UdidOnly<Processes> {
  static constexpr std::string_view kWord = "processes";
};
struct Stats {
  static constexpr std::string_view kWord = "stats";
  std::optional<std::string> udid;
  // Absence is separate from any number, so test the optional itself; a stored 0 is still a given
  // pid.
  std::optional<std::int32_t> pid;
  bool watch = false;
  double interval = 0;
  bool operator==(const Stats&) const = default;
};
struct Sample {
  static constexpr std::string_view kWord = "sample";
  std::optional<std::string> udid;
  std::optional<std::int32_t> pid;
  std::uint64_t seconds = 0;
  bool operator==(const Sample&) const = default;
};
struct Screenshot {
  static constexpr std::string_view kWord = "screenshot";
  std::optional<std::string> udid;
  // Independent of `stdout`, so a consumer also meets the case where neither a path nor standard
  // output was asked for.
  std::optional<std::filesystem::path> output;
  bool stdout = false;
  bool with_bezel = false;
  bool operator==(const Screenshot&) const = default;
};
struct Record {
  static constexpr std::string_view kWord = "record";
  std::optional<std::string> udid;
  std::optional<std::filesystem::path> output;
  bool stdout = false;
  double seconds = 0;
  bool operator==(const Record&) const = default;
};
struct DescribeUi {
  // The word is shorter than the type name. Output and lookups by word see "describe", never a
  // form of `DescribeUi`.
  static constexpr std::string_view kWord = "describe";
  std::optional<std::string> udid;
  // One optional wraps the pair, so both coordinates are present or neither is; half a point
  // cannot be represented.
  std::optional<Point> point;
  DescribeFormat format{};
  accessibility::AccessibilitySource source{};
  std::optional<std::size_t> max_depth;
  bool include_hidden = false;
  bool interactive_only = false;
  bool direct = false;
  bool operator==(const DescribeUi&) const = default;
};
struct Touch {
  static constexpr std::string_view kWord = "touch";
  std::vector<std::string> args;
  // Free text as far as this type goes: an unknown phase can be stored, and `down` and `up` are
  // separate flags that may both be set.
  std::string phase;
  bool normalized = false;
  bool down = false;
  bool up = false;
  std::uint64_t delay_ms = 0;
  bool operator==(const Touch&) const = default;
};
// Holds two element descriptions: the plain fields name one, and the `expect_` fields name another
// with its own timeout and depth. Neither uses SelectorArgs, so given() is not available and
// presence has to be tested field by field. The first set has no index, unlike the second.
struct Tap {
  static constexpr std::string_view kWord = "tap";
  std::vector<std::string> args;
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> element_type;
  std::optional<std::string> expect_id;
  std::optional<std::string> expect_label;
  std::optional<std::string> expect_value;
  std::optional<std::string> expect_element_type;
  std::optional<std::size_t> expect_index;
  std::uint64_t expect_timeout_ms = 0;
  // A plain number, whereas ElementQuery and `DescribeUi` keep their depth optional; here a
  // missing limit cannot be told from a given one.
  std::size_t expect_max_depth = 0;
  bool expect_include_hidden = false;
  std::uint64_t wait_timeout_ms = 0;
  std::uint64_t poll_interval_ms = 0;
  bool normalized = false;
  std::uint64_t duration_ms = 0;
  std::uint64_t pre_delay_ms = 0;
  std::uint64_t post_delay_ms = 0;
  bool operator==(const Tap&) const = default;
};
struct Back {
  static constexpr std::string_view kWord = "back";
  std::optional<std::string> udid;
  std::uint64_t timeout_ms = 0;
  std::uint64_t poll_interval_ms = 0;
  // The one flag in these records that starts as true, so a value-initialised `Back` has the
  // fallback on and turning it off takes an explicit write.
  bool fallback_swipe = true;
  bool operator==(const Back&) const = default;
};
//! The fields of `wait-for` and `assert`.
template <class Self>
struct ElementQuery {
  // Uses `Self` as UdidOnly does, to give `WaitFor` and `Assert` unrelated bases. Fields for both
  // commands belong here, where the defaulted equality covers them.
  std::optional<std::string> udid;
  // May be entirely empty; selector.given() tells that case from one with at least one criterion.
  SelectorArgs selector;
  accessibility::AccessibilitySource source{};
  std::optional<std::size_t> max_depth;
  bool include_hidden = false;
  std::uint64_t timeout_ms = 0;
  std::uint64_t poll_interval_ms = 0;
  bool operator==(const ElementQuery&) const = default;
};
struct WaitFor : ElementQuery<WaitFor> {
  static constexpr std::string_view kWord = "wait-for";
};
struct Assert : ElementQuery<Assert> {
  static constexpr std::string_view kWord = "assert";
};
struct Swipe {
  static constexpr std::string_view kWord = "swipe";
  std::vector<std::string> args;
  bool normalized = false;
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  std::uint64_t pre_delay_ms = 0;
  std::uint64_t post_delay_ms = 0;
  bool operator==(const Swipe&) const = default;
};
struct Gesture {
  static constexpr std::string_view kWord = "gesture";
  std::vector<std::string> args;
  // Width and height are separate optionals, so one may be present without the other and each
  // needs its own check.
  std::optional<double> screen_width;
  std::optional<double> screen_height;
  bool normalized = false;
  // Optional here but plain in `Swipe` and `Pinch`: the consumer sees that no duration was given,
  // where those records would already hold a filled-in number.
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> delta;
  std::uint64_t pre_delay_ms = 0;
  std::uint64_t post_delay_ms = 0;
  bool operator==(const Gesture&) const = default;
};
struct Pinch {
  static constexpr std::string_view kWord = "pinch";
  std::vector<std::string> args;
  double start_distance = 0;
  double end_distance = 0;
  double angle_degrees = 0;
  bool normalized = false;
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  bool operator==(const Pinch&) const = default;
};
struct RotateGesture {
  static constexpr std::string_view kWord = "rotate-gesture";
  std::vector<std::string> args;
  double radius = 0;
  double degrees = 0;
  bool normalized = false;
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  bool operator==(const RotateGesture&) const = default;
};
struct Key {
  static constexpr std::string_view kWord = "key";
  std::vector<std::string> args;
  // A number in this record but text in `KeyCombo`, so the two modifier fields cannot be exchanged
  // without a conversion.
  std::uint32_t modifiers = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t pre_delay_ms = 0;
  std::uint64_t post_delay_ms = 0;
  bool operator==(const Key&) const = default;
};
struct KeySequence {
  static constexpr std::string_view kWord = "key-sequence";
  std::optional<std::string> udid;
  // The whole sequence is one unparsed string; splitting it and rejecting bad codes is not done by
  // this type.
  std::string keycodes;
  std::uint64_t delay_ms = 0;
  bool operator==(const KeySequence&) const = default;
};
struct KeyCombo {
  static constexpr std::string_view kWord = "key-combo";
  std::optional<std::string> udid;
  std::string modifiers;
  std::string key;
  bool operator==(const KeyCombo&) const = default;
};
struct Type {
  static constexpr std::string_view kWord = "type";
  std::vector<std::string> args;
  bool stdin = false;
  std::optional<std::filesystem::path> file;
  std::uint64_t delay_ms = 0;
  bool operator==(const Type&) const = default;
};
struct Button {
  static constexpr std::string_view kWord = "button";
  std::vector<std::string> args;
  // 32 bits wide, while the other `duration_ms` fields have 64. Copying from one of those narrows:
  // 4294967296 would arrive as 0.
  std::uint32_t duration_ms = 0;
  bool operator==(const Button&) const = default;
};
struct Crown {
  static constexpr std::string_view kWord = "crown";
  std::optional<std::string> udid;
  double delta = 0;
  bool operator==(const Crown&) const = default;
};
struct Batch {
  static constexpr std::string_view kWord = "batch";
  std::optional<std::string> udid;
  // Steps stay as text in a list, beside a file and a standard input flag as further sources; the
  // record itself sets no precedence among them.
  std::vector<std::string> steps;
  std::optional<std::filesystem::path> file;
  bool stdin = false;
  bool continue_on_error = false;
  bool operator==(const Batch&) const = default;
};
struct DismissKeyboard : UdidOnly<DismissKeyboard> {
  static constexpr std::string_view kWord = "dismiss-keyboard";
};
struct Home : UdidOnly<Home> {
  static constexpr std::string_view kWord = "home";
};
struct AppSwitcher : UdidOnly<AppSwitcher> {
  static constexpr std::string_view kWord = "app-switcher";
};
struct RotateLeft : UdidOnly<RotateLeft> {
  static constexpr std::string_view kWord = "rotate-left";
};
struct RotateRight : UdidOnly<RotateRight> {
  static constexpr std::string_view kWord = "rotate-right";
};
struct ChromeProfile : UdidOnly<ChromeProfile> {
  static constexpr std::string_view kWord = "chrome-profile";
};
struct Link {
  static constexpr std::string_view kWord = "link";
  // Named `simulator`, as in `Expose`, and not `udid`, so generic code that reads `record.udid`
  // does not fit this record.
  std::optional<std::string> simulator;
  std::string base;
  bool json = false;
  bool operator==(const Link&) const = default;
};

}  // namespace commands

//! One alternative per top-level command, in the declaration (help) order of the tree.
using Command =
    std::variant<commands::Kill, commands::Killall, commands::Pair, commands::Orvane, commands::Provider,
                 commands::Maestro, commands::Service, commands::CoreSimulator, commands::List, commands::Use,
                 commands::Boot, commands::Shutdown, commands::OpenUrl, commands::Launch, commands::ToggleAppearance,
                 commands::Erase, commands::Install, commands::Uninstall, commands::Pasteboard, commands::Camera,
                 commands::Logs, commands::Processes, commands::Stats, commands::Sample, commands::Screenshot,
                 commands::Record, commands::DescribeUi, commands::Touch, commands::Tap, commands::Back,
                 commands::WaitFor, commands::Assert, commands::Swipe, commands::Gesture, commands::Pinch,
                 commands::RotateGesture, commands::Key, commands::KeySequence, commands::KeyCombo, commands::Type,
                 commands::Button, commands::Crown, commands::Batch, commands::DismissKeyboard, commands::Home,
                 commands::AppSwitcher, commands::RotateLeft, commands::RotateRight, commands::ChromeProfile,
                 commands::Link>;

//! The command words of the chosen command, nested ones included: "service start", "list".
std::string command_words(const Command& command);

// Root options live beside the command and not inside it. `port` here is a different field from
// the ports in `Pair` or the launch sets, and setting one leaves the others untouched.
struct Cli {
  std::optional<std::string> server_url;  //!< global, hidden; lifted from any depth
  std::optional<std::uint16_t> port;      //!< root only
  bool autostart = false;                 //!< root only
  bool open = false;                      //!< root only
  std::optional<std::string> device;      //!< global; lifted from any depth
  Command command;

  // Two variants are equal only when they hold the same alternative with equal fields, so "boot"
  // and "shutdown" with one UDID still differ.
  bool operator==(const Cli&) const = default;
};

}  // namespace kelmora::cli
