/*
 * Finds the size, rotation and corner radii of a running emulator's display in the text that adb
 * returns. display_metrics_for_serial asks the cache first, then parses `dumpsys display`, and
 * falls back to `wm size` when the dump holds no usable size. Only a successful reading is stored,
 * under the emulator's serial. The cache guards its entries with a mutex; the parsers work on
 * their arguments alone.
 */
#include "android/display_metrics.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "android/bridge.hpp"
#include "android/sdk_tools.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace kelmora::android {

using nlohmann::json;

namespace {

// Both the rotation and the preferred size are read from the first line that holds this marker, so
// the two describe the same display.
constexpr std::string_view kOverrideMarker = "mOverrideDisplayInfo=DisplayInfo";

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text::is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !text::is_space(text[at])) ++at;
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

std::string_view without_trailing_commas(std::string_view word) {
  while (word.ends_with(',')) word.remove_suffix(1);
  return word;
}

std::optional<std::string_view> first_line_with(const std::vector<std::string_view>& lines, std::string_view marker) {
  for (std::string_view line : lines)
    if (line.find(marker) != std::string_view::npos) return line;
  return std::nullopt;
}

// Tries the override line first, then the first "mCurrentOrientation=" line, and settles for 0. An
// override line whose rotation is absent or unreadable also moves on to the second source.
std::uint16_t rotation_of(const std::vector<std::string_view>& lines) {
  if (auto line = first_line_with(lines, kOverrideMarker)) {
    constexpr std::string_view key = ", rotation ";
    // Takes the last match in the line: ", rotation 1, state ON" leaves "1, state ON", of which
    // parse_rotation_token reads the 1.
    if (const auto at = line->rfind(key); at != std::string_view::npos)
      if (auto rotation = parse_rotation_token(line->substr(at + key.size()))) return *rotation;
  }
  constexpr std::string_view orientation = "mCurrentOrientation=";
  if (auto line = first_line_with(lines, orientation))
    return parse_rotation_token(line->substr(line->find(orientation) + orientation.size())).value_or(0);
  return 0;
}

void read_corners(std::string_view output, AndroidDisplayMetrics& metrics) {
  constexpr std::string_view marker = "RoundedCorner{";
  std::size_t at = output.find(marker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + marker.size();
    const std::size_t next = output.find(marker, start);
    // Each piece ends at the next marker and then at its own "}", so a corner without a radius
    // cannot pick up that of its neighbour.
    std::string_view piece = output.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    piece = piece.substr(0, piece.find('}'));
    const auto position = parse_named_value(piece, "position=");
    const auto radius_text = parse_named_value(piece, "radius=");
    const auto radius = radius_text ? parse_decimal_number(*radius_text) : std::nullopt;
    // "position=TopLeft, radius=50" sets the top left radius to 50. A corner that is incomplete or
    // has another position is skipped, an unmentioned one keeps 0, and a repeated one takes the
    // last value.
    if (position && radius) {
      if (*position == "TopLeft") metrics.top_left_radius = *radius;
      else if (*position == "TopRight") metrics.top_right_radius = *radius;
      else if (*position == "BottomRight") metrics.bottom_right_radius = *radius;
      else if (*position == "BottomLeft") metrics.bottom_left_radius = *radius;
    }
    at = next;
  }
}

// "W x H" after the last ", app " of the override line.
bool read_override_size(const std::vector<std::string_view>& lines, AndroidDisplayMetrics& metrics) {
  auto line = first_line_with(lines, kOverrideMarker);
  constexpr std::string_view key = ", app ";
  if (!line) return false;
  // The comma in the key matters: ", largest app 2274 x 2148" does not match, while ", app 1080 x
  // 2274, density" does and gives the words "1080", "x" and "2274,".
  const auto at = line->rfind(key);
  if (at == std::string_view::npos) return false;
  const auto found = words(line->substr(at + key.size()));
  if (found.size() < 3 || found[1] != "x") return false;
  const auto width = parse_decimal_number(without_trailing_commas(found[0]));
  const auto height = parse_decimal_number(without_trailing_commas(found[2]));
  // Both numbers must parse before either is written, so a failure leaves `metrics` untouched for
  // the next source.
  if (!width || !height) return false;
  metrics.width = *width;
  metrics.height = *height;
  return true;
}

// "logicalFrame=Rect(L, T - R, B)": R and B.
bool read_logical_frame(const std::vector<std::string_view>& lines, AndroidDisplayMetrics& metrics) {
  constexpr std::string_view key = "logicalFrame=Rect(";
  for (std::string_view line : lines) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rect = line.substr(at + key.size());
    const auto close = rect.find(')');
    if (close == std::string_view::npos) continue;
    rect = rect.substr(0, close);
    // The spaces around the dash keep a minus sign from being taken for the separator. "0, 0 -
    // 1080, 2400" gives width 1080 and height 2400; the right and bottom edges equal the size for
    // a frame that starts at 0, 0.
    const auto dash = rect.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::string_view corner = rect.substr(dash + 3);
    const auto comma = corner.find(',');
    if (comma == std::string_view::npos) continue;
    const auto width = parse_decimal_number(text::trim(corner.substr(0, comma)));
    const auto height = parse_decimal_number(text::trim(corner.substr(comma + 1)));
    // A line that does not parse is passed over and the search goes on with the next one.
    if (!width || !height) continue;
    metrics.width = *width;
    metrics.height = *height;
    return true;
  }
  return false;
}

}  // namespace

std::optional<AndroidDisplayMetrics> DisplayMetricsCache::fresh(const std::string& serial,
                                                                SteadyClock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(serial);
  // An entry exactly as old as the limit already counts as stale. It stays in the map until store
  // or remove replaces or drops it.
  if (found == entries_.end() || now - found->second.first >= kDisplayMetricsMaxAge) return std::nullopt;
  return found->second.second;
}

void DisplayMetricsCache::store(const std::string& serial, SteadyClock::time_point now, AndroidDisplayMetrics metrics) {
  std::lock_guard lock(mutex_);
  // Must overwrite: a plain insert would keep the stale entry and its old time.
  entries_.insert_or_assign(serial, std::make_pair(now, metrics));
}

void DisplayMetricsCache::remove(const std::string& serial) {
  std::lock_guard lock(mutex_);
  entries_.erase(serial);
}

std::shared_ptr<DisplayMetricsCache> process_display_metrics_cache() {
  // Created on first use, which C++ guarantees to happen once even with several threads. Holders
  // share ownership of the one instance.
  static const auto cache = std::make_shared<DisplayMetricsCache>();
  return cache;
}

// The value runs from the key to the first ",", "]" or "}", or to the end of the text: "radius=50,
// center" gives "50". A key with nothing after it gives an empty string, not none.
std::optional<std::string> parse_named_value(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + key.size());
  value = value.substr(0, value.find_first_of(",]}"));
  return std::string(text::trim(value));
}

// Reads only the leading digits, so text after them does no harm, but a token that starts with a
// letter gives none. The remainder by 4 keeps the result within 0 to 3 quarter turns: 5 becomes 1.
std::optional<std::uint16_t> parse_rotation_token(std::string_view token) {
  token = text::trim(token);
  std::size_t digits = 0;
  while (digits < token.size() && token[digits] >= '0' && token[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  const auto number = text::parse_decimal<std::uint16_t>(token.substr(0, digits));
  if (!number.ok()) return std::nullopt;
  return static_cast<std::uint16_t>(number.value % 4);
}

std::optional<double> parse_decimal_number(std::string_view text) {
  // `from_chars` does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "1080px" gives none. `from_chars` also reads "inf" and
  // "nan", so the result need not be finite; JSON output therefore goes through finite_or_null.
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

json frame_value(double x, double y, double width, double height) {
  return {{"x", finite_or_null(x)}, {"y", finite_or_null(y)}, {"width", finite_or_null(width)},
          {"height", finite_or_null(height)}};
}

std::optional<AndroidDisplayMetrics> parse_display_dump(std::string_view output) {
  const std::vector<std::string_view> lines = output_lines(output);
  AndroidDisplayMetrics metrics;
  metrics.rotation = rotation_of(lines);
  read_corners(output, metrics);
  // The override size is preferred and the logical frame is read only if that fails. Without a
  // size the result is none, even when rotation or corners were found.
  if (read_override_size(lines, metrics) || read_logical_frame(lines, metrics)) return metrics;
  return std::nullopt;
}

// "Physical size: 1080x2400" gives 1080 by 2400. The first word with an "x" decides: if its halves
// are not numbers the result is none, and later words are not tried. Rotation and radii stay 0.
std::optional<AndroidDisplayMetrics> parse_window_manager_size(std::string_view output) {
  for (std::string_view word : words(output)) {
    const auto x = word.find('x');
    if (x == std::string_view::npos) continue;
    const auto width = parse_decimal_number(word.substr(0, x));
    const auto height = parse_decimal_number(word.substr(x + 1));
    if (!width || !height) return std::nullopt;
    AndroidDisplayMetrics metrics;
    metrics.width = *width;
    metrics.height = *height;
    return metrics;
  }
  return std::nullopt;
}

}  // namespace kelmora::android

namespace kelmora::android {

error::AppResult<AndroidDisplayMetrics> AndroidBridge::display_metrics_for_serial(const std::string& serial) const {
  if (auto cached = options_.display_metrics_cache->fresh(serial, now())) return *cached;
  auto dump = run_adb({"-s", serial, "shell", "dumpsys", "display"});
  // A failed dump returns its error directly; `wm size` is tried only when the dump arrived but
  // held no size.
  if (!dump.ok()) return std::move(dump).error();
  auto metrics = parse_display_dump(*dump);
  if (!metrics) {
    auto size = run_adb({"-s", serial, "shell", "wm", "size"});
    // An error from this second command is dropped in favour of the general message below.
    if (size.ok()) metrics = parse_window_manager_size(*size);
    if (!metrics) return error::AppError::native("Android emulator did not report display metrics.");
  }
  // The clock is read again, so the entry's age starts after the adb calls and not before them.
  // The cache is locked only inside its own methods, so two threads can both miss and both ask
  // adb; the later store wins.
  options_.display_metrics_cache->store(serial, now(), *metrics);
  return *metrics;
}

// Makes the next reading for this serial go to adb, even if the stored one is still young. An
// unknown serial changes nothing.
void AndroidBridge::invalidate_display_metrics_for_serial(const std::string& serial) const {
  options_.display_metrics_cache->remove(serial);
}

}  // namespace kelmora::android
