#pragma once
// Declaring options on a command of the tree in the tree's conventions: the identifier in
// snake_case, the long option with dashes, the value name in upper case, every value taken as
// text (the typed reading converts it), defaults and possible values shown in help.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_node.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {

struct ValueOption {
  std::string_view id;                     //!< "local_stream_fps"
  std::string_view short_name = {};        //!< one letter, only where the tree names one
  std::string_view help = {};              //!< empty: no help text
  const DefaultText* default_text = nullptr;  //!< not owned; lives for the process
  std::string possible_values = {};        //!< names listed in help, for value sets
  bool hidden = false;
  std::string_view long_name = {};         //!< when it is not the id with dashes ("step" for "steps")
  std::string_view hidden_alias = {};      //!< a further long name, accepted and never shown
  bool required = false;                   //!< a line without it is refused
  bool repeatable = false;                 //!< each occurrence adds one value, in order
  bool optional_value = false;             //!< may stand alone; see `kValueMark`
  std::string_view value_name = {};        //!< when it is not the id in upper case
};

struct FlagOption {
  std::string_view id;
  std::string_view short_name = {};
  std::string_view help = {};
  std::string_view long_name = {};
  std::string_view visible_alias = {};     //!< a further long name, listed in help
};

//! A positional list without an upper bound.
inline constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

//! A positional argument: `id` is what the reading asks for, `value_name` what help shows.
//! It takes up to `max_values` values; when given at all, at least `min_values`.
struct Positional {
  std::string_view id;
  std::string_view value_name;
  std::size_t min_values = 1;
  std::size_t max_values = 1;
  bool required = false;
  std::string_view help = {};  //!< what the values are, shown in the help's argument list
};

//! The help of a positional that names the device a command acts on.
inline constexpr std::string_view kDeviceHelp =
    "The device: its name or UDID. Default: --device, KELMORA_DEVICE, the project's device (`kelmora use`), or "
    "the one booted device";

void add_value_option(CommandNode& command, const ValueOption& declared);
void add_flag_option(CommandNode& command, const FlagOption& declared);
void add_positional(CommandNode& command, const Positional& declared);

//! The optional positional UDID that so many commands take, with `help` (the device help unless
//! given).
void add_udid_positional(CommandNode& command, std::string_view help = kDeviceHelp);

//! Marks values on their way from the walk to the parser: every positional value carries it,
//! so that one beginning with a hyphen is never read as an option; an option that may stand
//! alone reaches the parser with an empty value when it stood alone and with the mark followed
//! by its value when it had one, so the two stay apart also for an empty value.
inline constexpr std::string_view kValueMark = "=";

//! The global options, declared on every command so that they are accepted at any depth; the
//! reading lifts them to the root.
void add_server_url_option(CommandNode& command);
void add_device_option(CommandNode& command);

//! "--local-stream-fps" for "local_stream_fps".
std::string long_option(std::string_view id);
//! "LOCAL_STREAM_FPS" for "local_stream_fps".
std::string value_name(std::string_view id);
//! "--bind <BIND>", "--low-latency" for a flag, "[UDID]" or "[ARGS]..." for a positional.
std::string option_usage(const Argument& argument);

}  // namespace kelmora::cli
