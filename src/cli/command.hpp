#pragma once
// The parsed command line: the root record `Cli` with the five root options and the chosen
// command as a `Command` value holding that command's typed arguments. The records apply no
// defaults of their own: the definitions supply them, so every field marked "always" is set by
// the reading.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/value_sets.hpp"
#include "config/config.hpp"
#include "net/ip_address.hpp"

namespace kelmora {

//! The service launch options shared by `service start`, `on`, `restart`, `reset` and `run`.
template <class Port>
struct BasicLaunchSet {
  Port port{};
  net::IpAddress bind;
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> client_root;
  VideoCodecMode video_codec{};
  AndroidGpuMode android_gpu{};
  bool low_latency = false;
  std::optional<StreamQualityProfile> stream_quality;
  std::optional<std::uint32_t> local_stream_fps;

  bool operator==(const BasicLaunchSet&) const = default;
};

//! `port` is always set (default 4310).
using LaunchSet = BasicLaunchSet<std::uint16_t>;
//! `service restart`: `port` is absent unless given.
using RestartLaunchSet = BasicLaunchSet<std::optional<std::uint16_t>>;

namespace service_commands {

struct Start {
  LaunchSet launch;
  bool operator==(const Start&) const = default;
};
struct On {
  LaunchSet launch;
  std::optional<std::string> access_token;
  bool operator==(const On&) const = default;
};
struct Restart {
  RestartLaunchSet launch;
  bool operator==(const Restart&) const = default;
};
struct Reset {
  LaunchSet launch;
  std::optional<std::string> access_token;
  bool operator==(const Reset&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Kill {
  bool operator==(const Kill&) const = default;
};
struct Killall {
  bool operator==(const Killall&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Off {
  bool operator==(const Off&) const = default;
};
//! The service process itself (hidden from help); what a starter may pass to it.
struct Run {
  std::optional<std::filesystem::path> metadata_path;
  LaunchSet launch;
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

struct Service {
  ServiceCommand command;
  bool operator==(const Service&) const = default;
};

//! A top-level command word whose definition has not landed yet. Its arguments are accepted
//! unread; the dispatch answers that the command is not available. `word` is the command's
//! own word, also when an alias was typed.
struct Unavailable {
  std::string word;
  bool operator==(const Unavailable&) const = default;
};

//! One alternative per top-level command, in the order of the command table. New commands
//! join in that order; `Unavailable` stays last until every command is defined.
using Command = std::variant<Service, Unavailable>;

struct Cli {
  std::optional<std::string> server_url;  //!< global, hidden; lifted from any depth
  std::optional<std::uint16_t> port;      //!< root only
  bool autostart = false;                 //!< root only
  bool open = false;                      //!< root only
  std::optional<std::string> device;      //!< global; lifted from any depth
  Command command;

  bool operator==(const Cli&) const = default;
};

}  // namespace kelmora
