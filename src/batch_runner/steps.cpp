/*
 * Turns one batch step into work on a simulator or emulator and reports its result object or error
 * through done. Accessibility steps are handed to run_accessibility_batch_step and sleeps to a
 * timer; the others are planned first and run afterwards. Planner checks the step's values and,
 * without touching the device, returns a Plan with a job, the beginnings of the result and a
 * warm-up flag. run_batch_step adds the action name, passes the job to the pool and, once it
 * succeeds, starts any warm-up and calls done. The job runs after the planner is gone, so it owns
 * everything it captures.
 */
#include "batch_runner/steps.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "android/bridge.hpp"
#include "api/request_checks.hpp"
#include "batch/gesture_presets.hpp"
#include "batch/hid_keys.hpp"
#include "control/step_jobs.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "runtime/timer.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch_runner {

using batch::BatchStep;
using batch::edge_name_to_hid_value;
using batch::normalized_gesture_coordinates;

using control::android_button_step_job;
using control::android_key_sequence_step_job;
using control::android_touch_device;
using control::android_type_step_job;
using control::bridge_touch_device;
using control::DragStep;
using control::edge_touch_step_job;
using control::gesture_step_job;
using android::is_android_id;
using runtime::kAndroidBridgeJoinText;
using control::kDefaultSwipeMs;
using control::key_sequence_step_job;
using control::kMaxDragMs;
using control::kMaxTypeCharacters;
using runtime::kNativeBridgeJoinText;
using control::multi_touch_step_job;
using control::PauseBudget;
using api::routes::refuse_option_like;
using api::routes::run_bridge_action;
using control::swipe_step_job;
using control::touch_sequence_step_job;
using control::touch_step_job;
using control::TouchDevice;
using control::TouchStep;
using control::type_step_job;

namespace {

using error::AppError;
using error::AppResult;
using Job = std::function<AppResult<void>()>;
using native::bridge::NativeBridge;

// The error texts below spell out this limit and the next one as numbers, so change them together.
constexpr std::size_t kMaxKeyCodes = 512;
constexpr std::size_t kMaxTouchEvents = 64;

// False for NaN and for either infinity. The clamping of emulator coordinates depends on this
// check, as std::clamp lets NaN through.
bool finite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

//! Whether `text` holds more than `limit` characters as the typing jobs read them (an
//! ill-formed sequence counts as one).
bool more_characters_than(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  // Stops at the first character over the limit, so a huge text is not decoded to its end. With a
  // limit of 3, "abcd" returns true at the fourth character, while "abc" returns false.
  for (std::size_t at = 0; at < text.size(); at += text::decode_utf8(text, at).length)
    if (++count > limit) return true;
  return false;
}

//! What a step does once its checks passed: one job for the chosen device.
struct Plan {
  // Held in a std::function, so whatever a job captures must be copyable.
  Job job;
  // Starts as JSON null and turns into an object when the first key is written.
  nlohmann::json result;
  bool warm_up = false;  //!< start the accessibility warm-up once the job succeeded
};

//! Plans the input steps; `android` selects the emulator column.
class Planner {
 public:
  // The stop token is copied into the jobs that type, play key sequences, hold emulator buttons or
  // use a touch device; single bridge calls do not take it.
  Planner(std::string udid, bool android, std::stop_token stop)
      : udid_(std::move(udid)), android_(android), stop_(std::move(stop)) {}

  AppResult<Plan> operator()(BatchStep::Key& s) {
    if (android_) return android([code = s.key_code, mods = s.modifiers.value_or(0)](const auto& b, const auto& id) {
      return b.send_key(id, code, mods);
    });
    return native([code = s.key_code, mods = s.modifiers.value_or(0)](const auto& b, const auto& id) {
      return b.send_key(id, code, mods);
    });
  }
  AppResult<Plan> operator()(BatchStep::KeySequence& s) {
    if (s.key_codes.empty()) return AppError::bad_request("keySequence requires keyCodes.");
    if (s.key_codes.size() > kMaxKeyCodes)
      return AppError::bad_request("keySequence cannot contain more than 512 key codes.");
    // The codes are moved into the job only after both size checks have read them.
    return plain([id = udid_, android = android_, codes = std::move(s.key_codes), delay = s.delay_ms, stop = stop_] {
      return android ? control::android_key_sequence_step_job(id, codes, delay, stop)
                     : control::key_sequence_step_job(id, codes, delay, stop);
    });
  }
  AppResult<Plan> operator()(BatchStep::Touch& s) {
    if (!finite({s.x, s.y})) return AppError::bad_request("touch requires finite normalized x and y.");
    control::TouchStep touch{s.x, s.y, std::move(s.phase), s.down.value_or(false), s.up.value_or(false), s.delay_ms};
    return on_touch_device([touch](control::TouchDevice& device) { return control::touch_step_job(device, touch); });
  }
  AppResult<Plan> operator()(BatchStep::TouchSequence& s) {
    if (s.events.empty()) return AppError::bad_request("touchSequence requires events.");
    if (s.events.size() > kMaxTouchEvents)
      return AppError::bad_request("touchSequence cannot contain more than 64 events.");
    return on_touch_device(
        [events = std::move(s.events)](control::TouchDevice& device) { return control::touch_sequence_step_job(device, events); });
  }
  // The emulator takes a plain touch clamped to 0..1, so x = 1.2 is sent as 1.0, and the edge is
  // ignored. Only the simulator path looks up the edge name and can refuse it; it passes the
  // coordinates on unclamped.
  AppResult<Plan> operator()(BatchStep::EdgeTouch& s) {
    if (!finite({s.x, s.y})) return AppError::bad_request("edgeTouch requires finite normalized x and y.");
    if (android_)
      return android([phase = s.phase, x = std::clamp(s.x, 0.0, 1.0), y = std::clamp(s.y, 0.0, 1.0)](
                         const auto& b, const auto& id) { return b.send_touch(id, phase, x, y); });
    auto edge = edge_name_to_hid_value(s.edge);
    if (!edge) return AppError::bad_request("`edge` must be `left`, `top`, `bottom`, `right`, or `none`.");
    return plain([id = udid_, phase = std::move(s.phase), edge = *edge, x = s.x, y = s.y] {
      return control::edge_touch_step_job(id, phase, edge, x, y);
    });
  }
  AppResult<Plan> operator()(BatchStep::MultiTouch& s) {
    if (!finite({s.x1, s.y1, s.x2, s.y2})) return AppError::bad_request("multiTouch requires finite normalized coordinates.");
    // Comes after the coordinate check, so non-finite values get the same error on both platforms.
    if (android_) return AppError::bad_request("Multi-touch input is not supported for Android devices.");
    return plain([id = udid_, s] { return control::multi_touch_step_job(id, s.phase, s.x1, s.y1, s.x2, s.y2); });
  }
  AppResult<Plan> operator()(BatchStep::Swipe& s) {
    if (!finite({s.start_x, s.start_y, s.end_x, s.end_y}))
      return AppError::bad_request("swipe requires finite normalized coordinates.");
    control::DragStep drag{{s.start_x, s.start_y}, {s.end_x, s.end_y}, s.duration_ms, s.steps};
    // The emulator gets the swipe as one bridge call without the step count; the simulator path
    // runs it on a touch device.
    if (android_) return android_swipe(drag, drag.duration_ms.value_or(control::kDefaultSwipeMs));
    return on_touch_device([drag](control::TouchDevice& device) { return control::swipe_step_job(device, drag); });
  }
  // Works like a swipe whose coordinates come from the preset. If no duration is given, the
  // preset's own default is used and not the general swipe default.
  AppResult<Plan> operator()(BatchStep::Gesture& s) {
    auto preset = normalized_gesture_coordinates(s.preset, s.delta);
    if (!preset.ok()) return preset.error();
    control::DragStep drag{{preset->start_x, preset->start_y}, {preset->end_x, preset->end_y}, s.duration_ms, s.steps};
    auto plan = android_ ? android_swipe(drag, drag.duration_ms.value_or(preset->default_duration_ms))
                         : on_touch_device([drag, fallback = preset->default_duration_ms](control::TouchDevice& device) {
                             return control::gesture_step_job(device, drag, fallback);
                           });
    // Needs no ok() check, because both ways of building this plan end in plain(), which always
    // returns a plan.
    plan->result["preset"] = s.preset;
    return plan;
  }
  // The length is checked before the text is moved into the job. The message states the limit in
  // words of its own, so it must follow any change to kMaxTypeCharacters.
  AppResult<Plan> operator()(BatchStep::Type& s) {
    if (more_characters_than(s.text, control::kMaxTypeCharacters))
      return AppError::bad_request("type cannot contain more than 10000 characters.");
    return plain([id = udid_, android = android_, text = std::move(s.text), delay = s.delay_ms, stop = stop_] {
      return android ? control::android_type_step_job(id, text, delay, stop) : control::type_step_job(id, text, delay, stop);
    });
  }
  // The emulator job receives the phase and duration as given. On the simulator a missing phase
  // means a full press with a hold, and a given phase sends only the press or the release, in
  // which case the duration is not used.
  AppResult<Plan> operator()(BatchStep::Button& s) {
    if (android_)
      return plain([id = udid_, s, stop = stop_] { return control::android_button_step_job(id, s.button, s.phase, s.duration_ms, stop); });
    if (!s.phase) {
      // The requested hold goes through a new pause budget before it is narrowed to 32 bits; a
      // missing duration counts as 0.
      const auto hold = static_cast<std::uint32_t>(control::PauseBudget().take(s.duration_ms.value_or(0)).count());
      return native([button = s.button, hold](const auto& b, const auto& id) { return b.press_button(id, button, hold); });
    }
    bool pressed;
    // "began" equals "down", while "ended" and "cancelled" equal "up". Any other word is refused
    // before a job exists.
    if (*s.phase == "down" || *s.phase == "began") pressed = true;
    else if (*s.phase == "up" || *s.phase == "ended" || *s.phase == "cancelled") pressed = false;
    else return AppError::bad_request("`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`.");
    return native([s, pressed](const auto& b, const auto& id) {
      return b.send_button(id, s.button, pressed, s.usage_page, s.usage);
    });
  }
  AppResult<Plan> operator()(BatchStep::Crown& s) {
    // There is no emulator branch, and run_batch_step builds the planner with android_ false for
    // this step.
    return native([delta = s.delta](const auto& b, const auto& id) { return b.rotate_crown(id, delta); });
  }
  AppResult<Plan> operator()(BatchStep::Launch& s) {
    // Clearing the app's data stops it as well.
    if (android_)
      return android([target = s.bundle_id, stop = s.stop_app, clear = s.clear_state](
                         const auto& b, const auto& id) -> error::AppResult<void> {
        // A failed clear or stop ends the job with that error, and the app is not launched.
        if (clear) {
          if (auto cleared = b.clear_package_data(id, target); !cleared.ok()) return cleared;
        } else if (stop) {
          if (auto stopped = b.stop_package(id, target); !stopped.ok()) return stopped;
        }
        return b.launch_package(id, target);
      });
    return warming(native([bundle = s.bundle_id, stop = s.stop_app, clear = s.clear_state](
                              const auto& b, const auto& id) -> error::AppResult<void> {
      // Here clearing does not stand in for stopping: the data is cleared first, and the stop
      // setting then chooses between relaunch_bundle and launch_bundle.
      if (clear)
        if (auto cleared = b.clear_app_data(id, bundle); !cleared.ok()) return cleared;
      return stop ? b.relaunch_bundle(id, bundle) : b.launch_bundle(id, bundle);
    }));
  }
  AppResult<Plan> operator()(BatchStep::OpenUrl& s) {
    if (android_) return android([url = s.url](const auto& b, const auto& id) { return b.open_url(id, url); });
    return warming(native([url = s.url](const auto& b, const auto& id) { return b.open_url(id, url); }));
  }
  AppResult<Plan> operator()(BatchStep::Home&) {
    // Goes through either() because both bridges offer this call under the same name; steps whose
    // calls differ choose the platform themselves.
    return either([](const auto& b, const auto& id) { return b.press_home(id); });
  }
  AppResult<Plan> operator()(BatchStep::DismissKeyboard&) {
    if (android_) return android([](const auto& b, const auto& id) { return b.dismiss_keyboard(id); });
    return native([](const auto& b, const auto& id) { return b.send_key(id, 41, 0); });
  }
  AppResult<Plan> operator()(BatchStep::AppSwitcher&) {
    return either([](const auto& b, const auto& id) { return b.open_app_switcher(id); });
  }
  AppResult<Plan> operator()(BatchStep::RotateLeft&) {
    // The emulator turns by a signed number of quarter turns, -1 for left and 1 for right, where
    // the simulator has a separate call for each side.
    if (android_) return android([](const auto& b, const auto& id) { return b.rotate_by_quarter_turns(id, -1); });
    return native([](const auto& b, const auto& id) { return b.rotate_left(id); });
  }
  AppResult<Plan> operator()(BatchStep::RotateRight&) {
    if (android_) return android([](const auto& b, const auto& id) { return b.rotate_by_quarter_turns(id, 1); });
    return native([](const auto& b, const auto& id) { return b.rotate_right(id); });
  }
  AppResult<Plan> operator()(BatchStep::ToggleAppearance&) {
    return either([](const auto& b, const auto& id) { return b.toggle_appearance(id); });
  }
  //! Sleep and the accessibility steps do not come here.
  template <class Other>
  AppResult<Plan> operator()(Other&) {
    // An overload written for a step type is preferred to this template, so a new step type
    // without one compiles and ends here at run time.
    return AppError::internal("Step has no device action.");
  }

 private:
  // Only stores the job; nothing reaches the device until the job is run.
  AppResult<Plan> plain(Job job) { return Plan{std::move(job), {}, false}; }
  template <class F>
  AppResult<Plan> native(F call) {
    // Copies the UDID instead of capturing `this`, since the planner is a temporary that is
    // destroyed before the job runs. The bridge is created inside the job for the same reason.
    return plain([id = udid_, call = std::move(call)] { return call(NativeBridge(), id); });
  }
  template <class F>
  AppResult<Plan> android(F call) {
    return plain([id = udid_, call = std::move(call)] { return call(android::AndroidBridge(), id); });
  }
  //! The same call on either bridge.
  template <class F>
  AppResult<Plan> either(F call) {
    // Both branches are compiled whichever is taken, so the callable must be valid for both bridge
    // types.
    return android_ ? android(std::move(call)) : native(std::move(call));
  }
  template <class F>
  AppResult<Plan> on_touch_device(F run) {
    return plain([id = udid_, android = android_, run = std::move(run), stop = stop_] {
      // The touch device is created when the job runs and is destroyed when it returns, so `run`
      // must not keep the reference it is given.
      auto device = android ? control::android_touch_device(id, stop) : control::bridge_touch_device(id, stop);
      return run(*device);
    });
  }
  AppResult<Plan> android_swipe(const control::DragStep& drag, std::uint64_t duration_ms) {
    // Caps the duration at kMaxDragMs, for swipes and gesture presets alike.
    return android([drag, duration = std::min(duration_ms, control::kMaxDragMs)](const auto& b, const auto& id) {
      return b.send_swipe(id, drag.start.x, drag.start.y, drag.end.x, drag.end.y, duration);
    });
  }
  static AppResult<Plan> warming(AppResult<Plan> plan) {
    // Only marks the plan. The warm-up itself waits until the job has succeeded, and a plan that
    // failed passes through unchanged.
    if (plan.ok()) plan->warm_up = true;
    return plan;
  }

  std::string udid_;
  bool android_;
  std::stop_token stop_;
};

}  // namespace

// `ms` wins when both fields are set, and with neither the result is 0. Seconds are cut to whole
// milliseconds, so 1.5 gives 1500, and the result never exceeds kMaxSleepMs.
std::uint64_t sleep_duration_ms(const BatchStep::Sleep& sleep) {
  std::uint64_t ms = 0;
  if (sleep.ms) {
    ms = *sleep.ms;
  } else if (sleep.seconds) {
    const double product = *sleep.seconds * 1000.0;
    constexpr double kTop = 18446744073709551616.0;  // 2^64
    // Written as a negation so that NaN gives 0 along with zero and negative values. The next test
    // is needed because converting a double of 2^64 or more to a 64-bit integer is undefined.
    if (!(product > 0)) ms = 0;
    else if (product >= kTop) ms = std::numeric_limits<std::uint64_t>::max();
    else ms = static_cast<std::uint64_t>(product);
  }
  return std::min(ms, kMaxSleepMs);
}

// Takes the first route that fits: refusal, accessibility step, sleep, then planned input. A
// refusal calls done before this function returns, so callers must be ready for that.
void run_batch_step(const BatchStepDevice& device, std::string udid, BatchStep step, BatchStepDone done,
                    std::stop_token stop) {
  // A UDID that reads as an option never reaches a device tool.
  const bool android = android::is_android_id(udid);
  // Sleep is exempt because it never uses the UDID.
  if (!android && step.kind() != BatchStep::Kind::Sleep)
    if (auto refused = refuse_option_like("Simulator UDID", udid)) return done(std::move(*refused));
  if (is_accessibility_batch_step(step))
    return run_accessibility_batch_step(device.accessibility(), step, std::move(done));
  if (const auto* sleep = std::get_if<BatchStep::Sleep>(&step.step)) {
    const std::uint64_t ms = sleep_duration_ms(*sleep);
    nlohmann::json result{{"action", "sleep"}, {"durationMs", ms}};
    // A sleep of zero answers at once without going through the timer.
    if (ms == 0) return done(std::move(result));
    return runtime::after_on_pool(device.pool, std::chrono::milliseconds(ms),
                                  [done = std::move(done), result = std::move(result)] { done(result); });
  }
  // The crown has no emulator path: the native call answers for every id.
  const bool native_only = step.kind() == BatchStep::Kind::Crown;
  // The handlers may move strings and lists out of the step, so its payload must not be read after
  // this call.
  auto plan = std::visit(Planner(udid, android && !native_only, std::move(stop)), step.step);
  if (!plan.ok()) return done(std::move(plan).error());
  // Written after planning so that it joins keys a handler has set, such as the gesture's preset.
  plan->result["action"] = std::string(step.action());
  run_bridge_action<void>(
      *device.pool, std::move(plan->job),
      [warm = plan->warm_up ? device.warm_up : std::function<void()>(), result = std::move(plan->result),
       done = std::move(done)](AppResult<void> outcome) mutable {
        if (!outcome.ok()) return done(std::move(outcome).error());
        // Started before done, so the warm-up is already under way when the caller hears of the
        // success. It is empty, and skipped, for plans that did not ask for it.
        if (warm) warm();
        done(std::move(result));
      },
      android && !native_only ? runtime::kAndroidBridgeJoinText : runtime::kNativeBridgeJoinText);
}

}  // namespace kelmora::batch_runner
