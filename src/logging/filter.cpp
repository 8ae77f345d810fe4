/*
 * Turns a directive list into per-target levels and decides from them which events pass. parse and
 * default_filter fill the fallback and the targets, then call finish, which sorts the targets and
 * computes the floor. enabled relies on both, so a filter must not be used before finish has run.
 * Levels compare by their enum order, from Trace as the lowest to Off as the highest.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <map>

#include "logging/webrtc_targets.hpp"
#include "text/ascii.hpp"

namespace kelmora::logging {
namespace {

using text::trim;

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", Level::Off},
  };
  for (const auto& [name, level] : names)
    if (text::equals_ignoring_ascii_case(text, name)) return level;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), text::is_space);
}

// `target` names `event_target` itself or one of its ancestors.
bool covers(std::string_view target, std::string_view event_target) {
  if (!event_target.starts_with(target)) return false;
  auto rest = event_target.substr(target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  std::optional<Level> fallback;
  std::map<std::string, Level, std::less<>> targets;
  while (true) {
    auto comma = directives.find(',');
    // Without a further comma the position is npos, and substr then takes the whole rest as the
    // last entry.
    auto entry = trim(directives.substr(0, comma));
    if (!entry.empty()) {
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return std::nullopt;
        fallback = *level;
      } else {
        auto target = trim(entry.substr(0, eq));
        auto level = parse_level(trim(entry.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        targets.insert_or_assign(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // A list such as "," has only empty entries and gives none, whereas "off" is a valid directive
  // that silences everything.
  if (!fallback && targets.empty()) return std::nullopt;

  Filter filter;
  filter.fallback_ = fallback.value_or(Level::Off);
  for (auto& [target, level] : targets) filter.targets_.push_back({target, level});
  filter.finish();
  return filter;
}

Filter Filter::default_filter() {
  Filter filter;
  filter.fallback_ = Level::Error;
  // An entry at Off blocks its target entirely, because enabled turns away events of level Off
  // before comparing.
  filter.targets_ = {
      {std::string(webrtc_targets::gstreamer), Level::Error},
      {std::string(webrtc_targets::webrtc), Level::Error},
      {std::string(webrtc_targets::ice), Level::Error},
      {std::string(webrtc_targets::mdns), Level::Off},
  };
  filter.finish();
  return filter;
}

Filter Filter::from_setting(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return std::move(*parsed);
  }
  return default_filter();
}

// With fallback Error, a=Info and a::b=Trace, the order becomes a::b, a and the floor Trace.
void Filter::finish() {
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const TargetLevel& a, const TargetLevel& b) { return a.target.size() > b.target.size(); });
  floor_ = fallback_;
  for (const auto& entry : targets_) floor_ = std::min(floor_, entry.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off || level < floor_) return false;
  // The first covering entry is final even when it rejects: with a=Trace and a::b=Error, an Info
  // event for a::b::c is dropped.
  for (const auto& entry : targets_)
    if (covers(entry.target, target)) return level >= entry.level;
  return level >= fallback_;
}

}  // namespace kelmora::logging
