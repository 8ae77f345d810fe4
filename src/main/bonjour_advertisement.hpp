#pragma once
// Announces a network-bound service with DNS service discovery, through a `dns-sd` child
// that lives as long as the advertisement.
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "process/child.hpp"

namespace kelmora::main {

class BonjourAdvertisement {
 public:
  //! Nothing for a loopback bind address or when `dns-sd` cannot be started (logged).
  static std::optional<BonjourAdvertisement> start(const config::Config& config);

  //! The instance name and the `dns-sd` arguments for a configuration.
  static std::string instance_name(const config::Config& config);
  static std::vector<std::string> arguments(const config::Config& config);

  pid_t pid() const { return child_.pid(); }

 private:
  explicit BonjourAdvertisement(process::Child child) : child_(std::move(child)) {}
  process::Child child_;  //!< killed and reaped on destruction
};

}  // namespace kelmora::main
