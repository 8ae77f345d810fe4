/*
 * Reads a command line without a command word in one pass from left to right, driven by a table of
 * options. For each option, parse_default_invocation splits off the name and a joined value, finds
 * the row with find_flag and lets the row's function convert the value and store it in the options
 * record. A repeated option overwrites the earlier value. Every failure, be it an unknown name or
 * a value that does not convert, ends in the same absent result without a message.
 */
#include "cli/default_invocation.hpp"

#include <array>
#include <string_view>

#include "cli/command_table.hpp"
#include "cli/value_parsers.hpp"

namespace kelmora::cli {
namespace {

using Options = DefaultServiceLaunchOptions;

//! How an option treats a missing value (it was last on the line).
enum class WhenMissing { GiveUp, LeaveAbsent };

//! Applies an option's value (absent for a flag, or when a value was missing); false gives up.
using Apply = bool (*)(Options&, std::optional<std::string_view>);

// Functions of GiveUp rows that take a value dereference it unchecked, because the loop never
// calls them without one. A LeaveAbsent function must handle the absent case itself. For rows with
// takes_value false, when_missing is not consulted.
struct Flag {
  std::string_view name;
  bool takes_value;
  WhenMissing when_missing;
  Apply apply;
};

// The cast does not check anything, so max has to fit in T, as 65535 does in the 16-bit port.
template <class T>
std::optional<T> bounded(std::string_view text, std::uint64_t min, std::uint64_t max) {
  auto value = cli::parse_decimal_in(text, min, max);
  if (!value.ok()) return std::nullopt;
  return static_cast<T>(*value);
}

bool apply_port(Options& o, std::optional<std::string_view> v) {
  auto port = bounded<std::uint16_t>(*v, 0, 65535);
  if (!port) return false;
  o.port = *port;
  // Tells `-p 4310` apart from the untouched default, which is also 4310.
  o.port_given = true;
  return true;
}

// `--advertise-host` and `--client-root` take the next argument whatever it is.
const std::array<Flag, 12> kFlags{{
    {"port", true, WhenMissing::GiveUp, &apply_port},
    {"bind", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       auto bind = net::IpAddress::parse(*v);
       if (bind) o.bind = *bind;
       return bind.has_value();
     }},
    {"advertise-host", true, WhenMissing::LeaveAbsent,
     [](Options& o, std::optional<std::string_view> v) {
       // A missing value also clears an earlier one: `--advertise-host a --advertise-host` ends
       // with the field absent.
       o.advertise_host = v ? std::optional<std::string>(*v) : std::nullopt;
       return true;
     }},
    {"client-root", true, WhenMissing::LeaveAbsent,
     [](Options& o, std::optional<std::string_view> v) {
       o.client_root = v ? std::optional<std::string>(*v) : std::nullopt;
       return true;
     }},
    {"video-codec", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       auto codec = cli::match_value<VideoCodecMode>(*v);
       if (codec) o.video_codec = *codec;
       return codec.has_value();
     }},
    {"android-gpu", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       auto gpu = parse_android_gpu_mode(*v);
       if (gpu) o.android_gpu = *gpu;
       return gpu.has_value();
     }},
    {"stream-quality", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       auto profile = parse_stream_quality_profile(*v);
       if (profile) o.stream_quality = *profile;
       return profile.has_value();
     }},
    {"local-stream-fps", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       // Frame rates outside 15 to 240 make the whole parse give up; they are not clamped.
       auto fps = bounded<std::uint32_t>(*v, 15, 240);
       if (fps) o.local_stream_fps = *fps;
       return fps.has_value();
     }},
    {"low-latency", false, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view>) { return o.low_latency = true; }},
    {"open", false, WhenMissing::GiveUp, [](Options& o, std::optional<std::string_view>) { return o.open = true; }},
    {"autostart", false, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view>) { return o.autostart = true; }},
    {"server-url", true, WhenMissing::GiveUp,
     [](Options& o, std::optional<std::string_view> v) {
       o.server_url = std::string(*v);
       return true;
     }},
}};

// Expects the name without its dashes and matches it whole, so `--por` is not taken for `--port`.
// The pointer goes into the static table and is null for an unknown name.
const Flag* find_flag(std::string_view name) {
  for (const auto& flag : kFlags)
    if (flag.name == name) return &flag;
  return nullptr;
}

}  // namespace

std::optional<DefaultServiceLaunchOptions> parse_default_invocation(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The empty check comes first because front() needs a character; an empty argument is handled
    // as a bare word.
    if (arg.empty() || arg.front() != '-') {
      // One bare word at most, and each is checked against the command words wherever it stands.
      // Values of options do not get here, as they are consumed below.
      if (options.simulator || cli::is_command_word(arg)) return std::nullopt;
      options.simulator = std::string(arg);
      continue;
    }

    // `-p` takes its value only as the next argument; `-p=…` and `-a=…` are unknown.
    std::string_view name;
    std::optional<std::string_view> joined;
    if (arg == "-p") {
      name = "port";
    } else if (arg == "-a") {
      name = "autostart";
    } else if (arg.starts_with("--")) {
      name = arg.substr(2);
      // Splits at the first '=' only: `--client-root=/a=b` gives the name "client-root" and the
      // value "/a=b". With `--client-root=` the value is empty but present, so the next argument
      // is left alone.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        joined = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    } else {
      // Covers a lone "-" and joined short options such as `-ap`.
      return std::nullopt;
    }

    const Flag* flag = find_flag(name);
    if (flag == nullptr) return std::nullopt;
    if (!flag->takes_value) {
      if (joined) return std::nullopt;
      // The result can be ignored: the functions of the plain flags return true.
      flag->apply(options, std::nullopt);
      continue;
    }
    std::optional<std::string_view> value = joined;
    // Advancing i keeps the value from being read again as an argument. A leading dash does not
    // stop it: in `-p --open` the port gets "--open", which is no number, and the parser gives up.
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value && flag->when_missing == WhenMissing::GiveUp) return std::nullopt;
    if (!flag->apply(options, value)) return std::nullopt;
  }
  // An empty command line gets here too and yields the plain defaults.
  return options;
}

}  // namespace kelmora::cli
