/*
 * Carries out a single batch step against a device and answers once its input has been sent or has
 * failed. Touches and drags go through `TouchDevice`, so one job body serves simulator and
 * emulator; key, text, button, edge and two-finger jobs talk to a bridge or native session
 * directly. Jobs that pause draw on a `PauseBudget` of their own, and a stop is looked for before
 * new input goes out. `StepStop` merges the client's stop and the service-wide one into the single
 * token such jobs can be given.
 */
#include "control/step_jobs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "android/bridge.hpp"
#include "android/sdk_tools.hpp"
#include "batch/hid_keys.hpp"
#include "control/control_message.hpp"
#include "control/tvos_remote_keys.hpp"
#include "native/native_bridge.hpp"
#include "native/tvos_remote_key.hpp"
#include "text/utf8.hpp"

namespace kelmora::control {
namespace {

using error::AppError;
using error::AppResult;

//! Stopped by `stop_step_jobs`.
std::stop_source& service_stop() {
  // One source for the whole process, made at first use. A stop request on it is never taken back,
  // which is why a `StepStop` built afterwards starts out stopped.
  static std::stop_source source;
  return source;
}

// `open` and `close` have nothing to do because each touch names the emulator by its id; they
// exist so that the shared jobs can run the same open, touch, close order on both kinds of device.
class AndroidTouchDevice final : public TouchDevice {
 public:
  AndroidTouchDevice(std::string id, std::stop_token stop) : id_(std::move(id)), stop_(std::move(stop)) {}
  bool is_tvos() override { return false; }
  AppResult<void> send_key(std::uint16_t usage) override { return bridge_.send_key(id_, usage, 0); }
  AppResult<void> open() override { return {}; }
  AppResult<void> touch(std::string_view phase, double x, double y) override { return bridge_.send_touch(id_, phase, x, y); }
  void close() override {}
  void pause(std::chrono::milliseconds span) override { runtime::pause_unless_stopped(span, stop_); }
  bool stopped() override { return stop_.stop_requested(); }

 private:
  std::string id_;
  std::stop_token stop_;
  android::AndroidBridge bridge_;
};

//! Closes the device's session when the job leaves, whichever way.
struct OpenSession {
  TouchDevice& device;
  ~OpenSession() { device.close(); }
};

// Both word tests are exact and lower case, so callers trim the phase before asking.
bool lifts(std::string_view phase) { return phase == "ended" || phase == "cancelled" || phase == "up"; }
bool presses(std::string_view phase) { return phase == "began" || phase == "down" || phase == "moved"; }

AppResult<native::bridge::NativeInputSession> open_input(const std::string& udid) {
  return native::bridge::NativeBridge().create_input_session(udid);
}

}  // namespace

// `source_` is declared first and so exists before the two callbacks copy it; the copies share its
// stop state. A token that has already stopped runs its callback right inside this constructor. On
// destruction the callbacks are unregistered before `source_` goes, so keep the member order.
StepStop::StepStop(std::stop_token client_gone)
    : client_(std::move(client_gone), Forward{source_}), service_(service_stop().get_token(), Forward{source_}) {}

// The registered callbacks run on the calling thread before this returns; a second call changes
// nothing.
void stop_step_jobs() { service_stop().request_stop(); }

// The comparison is made on unsigned values before any duration is built, so a huge request cannot
// turn negative. From 120000 ms, take(90000) gives 90000, take(50000) then gives 30000, and later
// calls give 0. The budget is charged with what was handed out, even if the pause is then cut
// short.
std::chrono::milliseconds PauseBudget::take(std::uint64_t ms) {
  const auto left = static_cast<std::uint64_t>(left_.count());
  const std::uint64_t given = std::min(ms, left);
  left_ -= std::chrono::milliseconds(given);
  return std::chrono::milliseconds(given);
}

std::unique_ptr<TouchDevice> android_touch_device(std::string id, std::stop_token stop) {
  return std::make_unique<AndroidTouchDevice>(std::move(id), std::move(stop));
}

AppResult<void> touch_step_job(TouchDevice& device, const TouchStep& step) {
  if (device.is_tvos()) {
    if (step.up) return device.send_key(kHidEnter);
    if (step.down) return {};
    auto key = native::bridge::tvos_remote_key_for_touch_phase(step.phase.value_or("began"));
    if (!key.ok()) return key.error();
    // Two layers: the result carries a refused phase word, while an empty optional inside it means
    // a valid phase without a key, which is a success that sends nothing.
    if (!*key) return {};
    return device.send_key(**key);
  }
  if (auto opened = device.open(); !opened.ok()) return opened;
  // Built only after `open` succeeded, so a failed open is not closed. It is destroyed after the
  // return expression has run, hence after the last touch.
  OpenSession session{device};
  const double x = clamp01(step.x), y = clamp01(step.y);
  if (step.down) {
    // Checked before "began": past this point a finger is down and has to be lifted rather than
    // abandoned.
    if (device.stopped()) return runtime::step_stopped_error();
    if (auto began = device.touch("began", x, y); !began.ok()) return began;
    if (!step.up) return {};
    PauseBudget budget;
    device.pause(budget.take(step.delay_ms.value_or(kDefaultTouchHoldMs)));
    auto ended = device.touch("ended", x, y);  // also when the hold was cut short
    // A failed lift keeps its own error; the stop is reported only when the lift went through.
    if (ended.ok() && device.stopped()) return runtime::step_stopped_error();
    return ended;
  }
  if (step.up) return device.touch("ended", x, y);
  const std::string phase = step.phase.value_or("began");
  // A lifting phase still goes out after a stop, since an earlier step may have left the finger
  // down. Trimming serves this test only; the device gets the phase as written.
  if (device.stopped() && !lifts(text::trim_unicode(phase))) return runtime::step_stopped_error();
  return device.touch(phase, x, y);
}

AppResult<void> touch_sequence_step_job(TouchDevice& device,
                                        const std::vector<api::routes::TouchSequenceEvent>& events) {
  if (device.is_tvos()) {
    // The points only view the phase text, which `events` keeps alive during the call.
    std::vector<TouchEventPoint> points;
    points.reserve(events.size());
    for (const auto& event : events) points.push_back({event.phase, event.x, event.y});
    auto key = tvos_touch_sequence_key(points);
    if (!key.ok()) return key.error();
    return device.send_key(*key);
  }
  if (auto opened = device.open(); !opened.ok()) return opened;
  OpenSession session{device};
  PauseBudget budget;
  std::optional<NormalizedPoint> held;  // where a touch that is down was last sent
  // The result is dropped because the caller is already returning the error that matters. With
  // nothing down, no "ended" is sent.
  auto lift = [&] {
    if (held) (void)device.touch("ended", held->x, held->y);
  };
  for (const auto& event : events) {
    if (device.stopped()) {
      lift();
      return runtime::step_stopped_error();
    }
    // Tested before clamping, so an infinity is refused instead of becoming an edge of the screen.
    if (!std::isfinite(event.x) || !std::isfinite(event.y)) {
      lift();
      return AppError::bad_request("touchSequence requires finite normalized x and y.");
    }
    const NormalizedPoint at{clamp01(event.x), clamp01(event.y)};
    // `held` is updated only after a touch succeeds, so the lift goes to the last accepted point:
    // "began" at (0.2, 0.2) followed by a failing "moved" to (0.6, 0.2) is lifted at (0.2, 0.2).
    if (auto sent = device.touch(event.phase, at.x, at.y); !sent.ok()) {
      lift();
      return sent;
    }
    const std::string_view phase = text::trim_unicode(event.phase);
    // A word from neither group that the device accepted leaves `held` as it was.
    if (lifts(phase)) held.reset();
    else if (presses(phase)) held = at;
    if (event.delay_ms_after && *event.delay_ms_after > 0) device.pause(budget.take(*event.delay_ms_after));
  }
  return {};
}

// `value_or` fills in only absent values; an explicit duration of 0 is passed on as 0.
AppResult<void> swipe_step_job(TouchDevice& device, const DragStep& step) {
  return run_scroll_input(device, {clamp01(step.start.x), clamp01(step.start.y)}, {clamp01(step.end.x), clamp01(step.end.y)},
              step.duration_ms.value_or(kDefaultSwipeMs), step.steps.value_or(kDefaultSwipeSteps));
}

AppResult<void> gesture_step_job(TouchDevice& device, const DragStep& step, std::uint64_t default_duration_ms) {
  return run_scroll_input(device, step.start, step.end, step.duration_ms.value_or(default_duration_ms),
              step.steps.value_or(kDefaultSwipeSteps));
}

AppResult<void> edge_touch_step_job(const std::string& udid, const std::string& phase, std::uint32_t edge, double x,
                                    double y) {
  // Asked before a session is opened. A failed lookup counts as not tvOS, so the job then goes on
  // to `open_input`.
  if (bridge_simulator_is_tvos(udid)) return AppError::bad_request("Edge touch input is not supported for tvOS simulators.");
  auto input = open_input(udid);
  if (!input.ok()) return input.error();
  return input->send_edge_touch(phase, edge, clamp01(x), clamp01(y));
}

AppResult<void> multi_touch_step_job(const std::string& udid, const std::string& phase, double x1, double y1, double x2,
                                     double y2) {
  if (bridge_simulator_is_tvos(udid)) return AppError::bad_request("Multi-touch input is not supported for tvOS simulators.");
  auto input = open_input(udid);
  if (!input.ok()) return input.error();
  return input->send_multitouch(phase, clamp01(x1), clamp01(y1), clamp01(x2), clamp01(y2));
}

AppResult<void> key_sequence_step_job(const std::string& udid, const std::vector<std::uint16_t>& codes,
                                      std::optional<std::uint64_t> delay_ms, std::stop_token stop) {
  auto input = open_input(udid);
  if (!input.ok()) return input.error();
  PauseBudget budget;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Pausing before each key but the first leaves no wait at the end: three codes at 50 ms pause
    // 100 ms in all. The stop test comes after the pause, so a stop during it sends no further
    // key.
    if (i > 0 && delay_ms) runtime::pause_unless_stopped(budget.take(*delay_ms), stop);
    if (stop.stop_requested()) return runtime::step_stopped_error();
    if (auto pressed = input->send_key(codes[i], 0); !pressed.ok()) return pressed;
  }
  return {};
}

AppResult<void> type_step_job(const std::string& udid, const std::string& text, std::optional<std::uint64_t> delay_ms,
                              std::stop_token stop) {
  // Checks the whole text before the session opens, so a refusal leaves no half-typed text behind.
  if (auto refused = refuse_untypable_text(text)) return std::move(*refused);
  auto input = open_input(udid);
  if (!input.ok()) return input.error();
  PauseBudget budget;
  for (std::size_t at = 0; at < text.size();) {
    if (stop.stop_requested()) return runtime::step_stopped_error();
    const text::Utf8Unit unit = text::decode_utf8(text, at);
    at += unit.length;
    // Uses the same U+FFFD substitution as `refuse_untypable_text`; the two must agree, or a text
    // that passed the check would fail midway.
    const auto key = api::routes::hid_for_character(unit.valid ? unit.code_point : U'\uFFFD');
    if (!key) return AppError::internal("A checked character has no HID key.");
    if (auto pressed = input->send_key(key->usage, key->shift ? 1 : 0); !pressed.ok()) return pressed;
    // A stop during the pause after the last character still answers success, as nothing is left
    // to type.
    if (delay_ms) runtime::pause_unless_stopped(budget.take(*delay_ms), stop);
  }
  return {};
}

AppResult<void> android_key_sequence_step_job(const std::string& id, const std::vector<std::uint16_t>& codes,
                                              std::optional<std::uint64_t> delay_ms, std::stop_token stop) {
  const android::AndroidBridge bridge;
  PauseBudget budget;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0 && delay_ms) runtime::pause_unless_stopped(budget.take(*delay_ms), stop);
    if (stop.stop_requested()) return runtime::step_stopped_error();
    if (auto pressed = bridge.send_key(id, codes[i], 0); !pressed.ok()) return pressed;
  }
  return {};
}

AppResult<void> android_type_step_job(const std::string& id, const std::string& text,
                                      std::optional<std::uint64_t> delay_ms, std::stop_token stop) {
  if (auto refused = android::refuse_tool_text(text)) return std::move(*refused);
  const android::AndroidBridge bridge;
  if (stop.stop_requested()) return runtime::step_stopped_error();
  // One call types everything, so a stop arriving after the test above no longer interrupts it.
  if (!delay_ms) return bridge.type_text_adb(id, text);
  PauseBudget budget;
  for (std::size_t at = 0; at < text.size();) {
    if (stop.stop_requested()) return runtime::step_stopped_error();
    const text::Utf8Unit unit = text::decode_utf8(text, at);
    // Sends the original bytes of one character, not the decoded value, so a multi-byte character
    // stays whole within its call.
    if (auto typed = bridge.type_text_adb(id, std::string_view(text).substr(at, unit.length)); !typed.ok()) return typed;
    at += unit.length;
    runtime::pause_unless_stopped(budget.take(*delay_ms), stop);
  }
  return {};
}

AppResult<void> android_button_step_job(const std::string& id, const std::string& button,
                                        const std::optional<std::string>& phase, std::optional<std::uint32_t> duration_ms,
                                        std::stop_token stop) {
  if (phase) {
    // The press is sent as a whole on the lifting phase, so a "down" and "up" pair yields one
    // press, not two.
    if (*phase == "down" || *phase == "began") return {};
    if (*phase != "up" && *phase != "ended" && *phase != "cancelled")
      return AppError::bad_request("`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`.");
  }
  if (stop.stop_requested()) return runtime::step_stopped_error();
  PauseBudget budget;
  // Here the budget only caps the hold: 300000 ms becomes 120000, which fits 32 bits.
  const auto hold = static_cast<std::uint32_t>(budget.take(duration_ms.value_or(0)).count());
  return android::AndroidBridge().press_button(id, button, hold);
}

std::string quoted_character(char32_t c) {
  std::string out = "'";
  text::append_debug_escaped(out, c, U'\'', true);
  return out + "'";
}

std::optional<AppError> refuse_untypable_text(std::string_view text) {
  // Counts characters, not bytes: the one after a single three-byte character is number 2, though
  // it starts at byte offset 3.
  std::size_t position = 0;
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Unit unit = text::decode_utf8(text, at);
    at += unit.length;
    ++position;
    const char32_t c = unit.valid ? unit.code_point : U'\uFFFD';
    if (!api::routes::hid_for_character(c))
      return AppError::bad_request(fmt::format(
          "Unsupported character for HID typing: {} (character {} of the text); nothing was typed.",
          quoted_character(c), position));
  }
  return std::nullopt;
}

}  // namespace kelmora::control
