#pragma once
// Declaring options on the parser in the tree's conventions: the identifier in snake_case,
// the long option with dashes, the value name in upper case, every value taken as text (the
// typed reading converts it), defaults and possible values shown in help.
#include <string>
#include <string_view>

#include <CLI/App.hpp>

#include "cli/default_text.hpp"

namespace kelmora::cli {

struct ValueOption {
  std::string_view id;                     //!< "local_stream_fps"
  std::string_view short_name = {};        //!< one letter, only where the tree names one
  std::string_view help = {};              //!< empty: no help text
  const DefaultText* default_text = nullptr;  //!< not owned; lives for the process
  std::string possible_values = {};        //!< names listed in help, for value sets
  bool hidden = false;
};

struct FlagOption {
  std::string_view id;
  std::string_view short_name = {};
  std::string_view help = {};
};

CLI::Option* add_value_option(CLI::App& command, const ValueOption& declared);
CLI::Option* add_flag_option(CLI::App& command, const FlagOption& declared);

//! The global options, declared on every command so that they are accepted at any depth; the
//! reading lifts them to the root.
void add_server_url_option(CLI::App& command);
void add_device_option(CLI::App& command);

//! "--local-stream-fps" for "local_stream_fps".
std::string long_option(std::string_view id);
//! "LOCAL_STREAM_FPS" for "local_stream_fps".
std::string value_name(std::string_view id);
//! "--bind <BIND>", or "--low-latency" for a flag.
std::string option_usage(const CLI::Option& option);

}  // namespace kelmora::cli
