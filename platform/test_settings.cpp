/*
 * Reads test switches from environment variables and falls back to normal behaviour when a
 * variable is unset or its value is not recognised.
 */
#include "platform/test_settings.hpp"

#include <cmath>
#include <cstdlib>

#include "env/settings.hpp"

namespace kelmora::platform {

double screen_recording_time_scale() {
  auto text = env::get("KELMORA_SCREEN_RECORDING_TIME_SCALE");
  if (!text) return 1;
  char* end = nullptr;
  const double scale = std::strtod(text->c_str(), &end);
  // The whole text must be a finite number above zero: "2.5" is taken, while "2x", "inf", "0" and
  // "-1" give 1.
  if (end == text->c_str() || *end != '\0' || !std::isfinite(scale) || scale <= 0) return 1;
  return scale;
}

bool synthetic_webcams() { return env::get("KELMORA_CAMERA_WEBCAMS").value_or("") == "synthetic"; }

WebcamFault webcam_fault() {
  const auto fault = env::get("KELMORA_CAMERA_WEBCAM_FAULT").value_or("");
  if (fault == "open") return WebcamFault::open;
  if (fault == "start") return WebcamFault::start;
  if (fault == "silent") return WebcamFault::silent;
  return WebcamFault::none;
}

}  // namespace kelmora::platform
