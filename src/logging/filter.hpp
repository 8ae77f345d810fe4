#pragma once
// Which events pass: a list of directives, each a level for every target or a level for one
// target and its descendants ("kelmora" covers "kelmora::server", not "kelmorax").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace kelmora::logging {

class Filter {
 public:
  //! Parses a comma-separated list such as "warn,kelmora=info,kelmora::server=trace".
  //! Each entry is a level (error, warn, info, debug, trace, off; any letter case) or
  //! `target=level`; blanks around entries and around `=` are ignored, empty entries skipped.
  //! None when any entry is invalid or the list holds no directive at all. A later directive
  //! for the same target replaces an earlier one; targets no directive covers are off.
  static std::optional<Filter> parse(std::string_view directives);

  //! Errors for every target; the WebRTC stack at error and its multicast-DNS target off.
  static Filter default_filter();

  //! The filter for a KELMORA_LOG value: its directives, or the default filter when the
  //! value is absent or does not parse.
  static Filter from_setting(const std::optional<std::string>& value);

  //! Whether an event of `level` for `target` passes; the most specific directive decides.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct TargetLevel {
    std::string target;
    Level level;
  };

  Filter() = default;
  void finish();

  //! Level for targets no directive names.
  Level fallback_ = Level::Off;
  //! Longest target first, so the first match is the most specific one.
  std::vector<TargetLevel> targets_;
  //! The most verbose level any directive lets through: anything below it is rejected at once.
  Level floor_ = Level::Off;
};

}  // namespace kelmora::logging
