/*
 * Gives commands a native bridge for the calling thread, a blocking pause and the conversion of
 * command-line points into 0..1 of the screen. The conversion checks the coordinates, then divides
 * by a size taken from the accessibility tree or, failing that, the chrome profile. One
 * process-wide slot remembers the device a command drives; it has to be noted before the command
 * fails for the failure to be explained from the simulator's state.
 */
#include "commands/in_process_native.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "native/device_errors.hpp"
#include "runtime/timer.hpp"
#include "zrp_native.h"

namespace kelmora::commands {
namespace {

// A missing key, a value that is not a number and NaN all give false, so a size that passes can be
// used as a divisor.
bool positive_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() && it->get<double>() > 0;
}

// Negative zero passes.
bool usable_coordinates(double x, double y) { return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0; }

error::AppError bad_coordinates() {
  return error::AppError::bad_request("Touch coordinates must be finite non-negative numbers.");
}

// The one slot shared by the two functions below, created on first use and empty until a device is
// noted.
std::optional<std::string>& in_process_device() {
  static std::optional<std::string> udid;
  return udid;
}

}  // namespace

void note_in_process_device(std::string udid) { in_process_device() = std::move(udid); }

error::Status explain_in_process_failure(error::Status result) {
  if (result.ok() || !in_process_device()) return result;
  const std::string& udid = *in_process_device();
  auto simulator = in_process_bridge().simulator(udid);
  // A lookup that fails itself must not hide the first failure, so that one is returned.
  if (!simulator.ok()) return result;
  // The outer result says whether the lookup worked, the inner value whether the device exists, so
  // they are tested in this order.
  if (!*simulator) return cli_error(native::bridge::unknown_device_error(udid));
  if (!(*simulator)->is_booted)
    return cli_error(native::bridge::device_not_booted_error((*simulator)->name, udid, (*simulator)->state));
  return result;
}

// A command's lookups of its device read the simulator list once.
constexpr std::uint32_t kSimulatorListReuseMs = 1000;

native::bridge::NativeBridge in_process_bridge() {
  zrp_native_initialize_app();
  zrp_native_reuse_simulator_list(kSimulatorListReuseMs);
  return {};
}

// Saturating, so any u64 count is a valid pause.
void sleep_ms(std::uint64_t ms) {
  if (ms > 0) std::this_thread::sleep_until(runtime::deadline_after_ms(std::chrono::steady_clock::now(), ms));
}

error::Error cli_error(const error::AppError& failure) { return error::Error(failure.message()); }

std::optional<std::pair<double, double>> accessibility_root_size(std::string_view udid) {
  auto snapshot = in_process_bridge().accessibility_snapshot_with_options(udid, std::nullopt, std::nullopt, false);
  if (!snapshot.ok() || !snapshot->is_object()) return std::nullopt;
  auto roots = snapshot->find("roots");
  // Emptiness is tested before front(), which is undefined on an empty array.
  if (roots == snapshot->end() || !roots->is_array() || roots->empty() || !roots->front().is_object())
    return std::nullopt;
  auto frame = roots->front().find("frame");
  if (frame == roots->front().end() || !frame->is_object()) return std::nullopt;
  if (!positive_number(*frame, "width") || !positive_number(*frame, "height")) return std::nullopt;
  return std::pair{(*frame)["width"].get<double>(), (*frame)["height"].get<double>()};
}

std::optional<std::pair<double, double>> chrome_screen_size(std::string_view udid) {
  auto profile = in_process_bridge().chrome_profile(udid);
  // Written as !(x > 0) so that NaN is turned away too; x <= 0 would let it through.
  if (!profile.ok() || !(profile->screen_width > 0) || !(profile->screen_height > 0)) return std::nullopt;
  return std::pair{profile->screen_width, profile->screen_height};
}

std::optional<std::pair<double, double>> screen_size_in_points(std::string_view udid) {
  auto size = accessibility_root_size(udid);
  // The profile is read only when the accessibility tree gave no size.
  if (!size) size = chrome_screen_size(udid);
  return size;
}

error::AppResult<std::pair<double, double>> touch_point_in_screen(const std::optional<std::pair<double, double>>& size,
                                                                  double x, double y) {
  // Checked before the size, so a bad coordinate is named as such even when the screen size is
  // unknown.
  if (!usable_coordinates(x, y)) return bad_coordinates();
  // Dividing by a made-up size would touch the wrong place and report success.
  if (!size)
    return error::AppError::bad_request("screen size unknown; pass --normalized or --screen-width/--screen-height");
  // With 390 x 844, the point (195, 1000) becomes (0.5, 1.0). Both parts of the size must be above
  // 0, as the lookups above ensure.
  return std::pair{std::clamp(x / size->first, 0.0, 1.0), std::clamp(y / size->second, 0.0, 1.0)};
}

error::AppResult<std::pair<double, double>> resolve_touch_point(std::string_view udid, bool normalized, double x,
                                                                double y) {
  if (!usable_coordinates(x, y)) return bad_coordinates();
  // Only the upper bound needs a cap, since values below 0 were refused above.
  if (normalized) return std::pair{std::min(x, 1.0), std::min(y, 1.0)};
  return touch_point_in_screen(screen_size_in_points(udid), x, y);
}

}  // namespace kelmora::commands
