/*
 * Runs the lines of a batch one after another in this process and gathers a JSON record for each
 * line that ran. run_batch reads the lines and hands each to run_batch_step, which splits it into
 * words, finds the first word in the step table and calls that entry's function with a Step. Step
 * functions read their options from it, convert points to 0..1 where needed and call the native
 * bridge. An error comes back as a message in the record, and the first one ends the batch unless
 * the caller asked to continue. The waiting steps poll accessibility snapshots until an element
 * matches.
 */
#include "commands/local_batch.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "batch/batch_lines.hpp"
#include "batch/key_parsers.hpp"
#include "cli_output/element_match.hpp"
#include "control/scroll_input.hpp"
#include "commands/gesture_input.hpp"
#include "commands/in_process_native.hpp"
#include "commands/device_input.hpp"
#include "commands/touch_input.hpp"
#include "native/simulator.hpp"
#include "runtime/timer.hpp"

namespace kelmora::commands {
namespace {

using error::AppError;
using error::AppResult;
using native::bridge::NativeBridge;
using Json = nlohmann::json;

// One line being run: its words after the step name and the options among them.
struct Step {
  // The bridge, the device and the words are borrowed from run_batch_step, so a Step is valid only
  // while that call runs.
  const NativeBridge& bridge;
  std::string_view udid;
  std::span<const std::string> words;
  batch::StepOptions options;

  // Takes the first word whatever it looks like, so a step that reads it needs its value directly
  // after the step name, ahead of the options.
  std::optional<std::string_view> word1() const {
    if (words.empty()) return std::nullopt;
    return words.front();
  }
  bool flag(std::string_view name) const { return options.flag(name); }
  // Text that is not a number counts as absent, so f64_or falls back to its default. Steps that
  // must have a number use required_f64, which reports an error.
  std::optional<double> f64(std::string_view name) const {
    auto text = options.value(name);
    return text ? batch::parse_f64_value(*text) : std::nullopt;
  }
  double f64_or(std::string_view name, double fallback) const { return f64(name).value_or(fallback); }
  std::uint64_t u64_or(std::string_view name, std::uint64_t fallback) const {
    auto text = options.value(name);
    return (text ? batch::parse_u64_value(*text) : std::nullopt).value_or(fallback);
  }
  std::uint32_t u32_or(std::string_view name, std::uint32_t fallback) const {
    auto text = options.value(name);
    return (text ? batch::parse_u32_value(*text) : std::nullopt).value_or(fallback);
  }
};

// `type_text` reports with the command line's error; only its message reaches a record.
AppResult<void> from_status(const error::Status& status) {
  if (!status.ok()) return AppError::native(status.error().message());
  return {};
}

// Resolving the target covers both forms, a point or a selector, including the wait for an element
// to appear. The result may carry an input session, which is then used for the tap.
AppResult<void> tap(const Step& s) {
  TapTargetRequest request;
  request.x = s.f64("x");
  request.y = s.f64("y");
  request.normalized = s.flag("normalized");
  request.selector = batch_selector_from_args(s.options.values);
  request.wait_timeout_ms = s.u64_or("wait-timeout-ms", 0);
  request.poll_interval_ms = s.u64_or("poll-interval-ms", 100);
  const std::uint64_t hold_ms = s.u64_or("duration-ms", 60);
  auto target = resolve_tap_target(s.udid, request);
  if (!target.ok()) return std::move(target).error();
  // The target is resolved on tvOS too, so a missing element still fails the step; then a key
  // press is sent in place of a touch at that point.
  if (is_tvos(s.bridge, s.udid)) {
    // Gives up any session held by the target before the key goes out through the bridge.
    target->session.reset();
    return s.bridge.send_key(s.udid, 40, 0);
  }
  if (target->session) return perform_tap_with_input(*target->session, hold_ms, target->x, target->y);
  return perform_tap(s.bridge, s.udid, hold_ms, target->x, target->y);
}

AppResult<void> key(const Step& s) {
  auto word = s.word1();
  if (!word) return AppError::bad_request("key requires a keycode or key name.");
  auto usage = batch::parse_hid_key(*word);
  if (!usage.ok()) return std::move(usage).error();
  return s.bridge.send_key(s.udid, *usage, 0);
}

// Swipes from near the left edge to 0.85 of the width at mid-height. The points are already
// fractions, so no screen size is needed.
AppResult<void> back(const Step& s) { return perform_swipe(s.bridge, s.udid, {0.02, 0.5}, {0.85, 0.5}, 350, 12); }

// Only the first word is typed, so text with spaces must arrive as one word. Without a word the
// text is empty; the pause argument is fixed at 12 ms.
AppResult<void> type(const Step& s) { return from_status(type_text(s.bridge, s.udid, s.word1().value_or(""), 12)); }

AppResult<void> sleep(const Step& s) {
  // Finds the first word without a leading dash. That can also be an option's value, so the parser
  // receives the options along with it.
  std::optional<std::string_view> word;
  for (const auto& w : s.words)
    if (w.empty() || w.front() != '-') {
      word = w;
      break;
    }
  auto ms = batch::parse_batch_sleep_duration_ms(s.options.values, word);
  if (!ms.ok()) return std::move(ms).error();
  sleep_ms(*ms);
  return {};
}

// Gives the numbers as written, still in the caller's unit; turning them into 0..1 is left to the
// step. If both are missing, the error names x.
AppResult<TouchPoint> required_point(const Step& s, std::string_view x_name, std::string_view y_name) {
  auto x = required_f64(s.options.values, x_name);
  if (!x.ok()) return std::move(x).error();
  auto y = required_f64(s.options.values, y_name);
  if (!y.ok()) return std::move(y).error();
  return TouchPoint{*x, *y};
}

AppResult<void> swipe(const Step& s) {
  auto start = required_point(s, "start-x", "start-y");
  if (!start.ok()) return std::move(start).error();
  auto end = required_point(s, "end-x", "end-y");
  if (!end.ok()) return std::move(end).error();
  const bool normalized = s.flag("normalized");
  // Both points have been parsed by now, so a missing end option fails before the device is asked
  // for its size. In points, each of these two calls looks the size up itself.
  auto from = resolve_touch_point(s.udid, normalized, start->first, start->second);
  if (!from.ok()) return std::move(from).error();
  auto to = resolve_touch_point(s.udid, normalized, end->first, end->second);
  if (!to.ok()) return std::move(to).error();
  return perform_swipe(s.bridge, s.udid, *from, *to, s.u64_or("duration-ms", 350), s.u32_or("steps", 12));
}

// Takes the frames as a result so that pinch and rotation can pass theirs straight on; a geometry
// error ends the step here, before a session is opened.
AppResult<void> play(const Step& s, AppResult<std::vector<MultiTouchFrame>> frames, std::uint64_t default_ms) {
  if (!frames.ok()) return std::move(frames).error();
  return run_multitouch_frames(s.bridge, s.udid, std::move(*frames), s.u64_or("duration-ms", default_ms));
}

// The default distances are screen points. With `--normalized` the line has to give both in
// fractions: the default 160 would put the first finger at 0.5 - 80 = -79.5, which is refused.
AppResult<void> pinch(const Step& s) {
  return play(s,
              pinch_frames(s.udid, s.f64("center-x"), s.f64("center-y"), s.f64_or("start-distance", 160),
                           s.f64_or("end-distance", 80), s.f64_or("angle-degrees", 0), s.flag("normalized"),
                           s.u32_or("steps", 12)),
              450);
}

// The default radius is in points as well, so `--normalized` needs its own. Note the argument
// order: steps come before the normalized flag here but after it in pinch_frames, and a swap would
// still compile.
AppResult<void> rotate_gesture(const Step& s) {
  return play(s,
              rotate_gesture_frames(s.udid, s.f64("center-x"), s.f64("center-y"), s.f64_or("radius", 100),
                                    s.f64_or("degrees", 90), s.u32_or("steps", 12), s.flag("normalized")),
              500);
}

AppResult<void> touch(const Step& s) {
  auto point = required_point(s, "x", "y");
  if (!point.ok()) return std::move(point).error();
  const bool down = s.flag("down"), up = s.flag("up");
  const std::string_view phase = s.options.value("phase").value_or("began");
  // Decided before the point is converted, so tvOS needs no screen size, although x and y must
  // still be present on the line.
  if (api::routes::bridge_simulator_is_tvos(s.udid))
    return perform_tvos_touch_command(s.bridge, s.udid, phase, down, up);
  auto at = resolve_touch_point(s.udid, s.flag("normalized"), point->first, point->second);
  if (!at.ok()) return std::move(at).error();
  // Without `down` or `up` the step is a single event in the phase named by the line, "began" by
  // default. With either flag the phase is not used.
  if (!down && !up) return s.bridge.send_touch(s.udid, phase, at->first, at->second);
  // One session carries both events, so with `down` and `up` the release belongs to the same touch
  // as the press.
  auto session = s.bridge.create_input_session(s.udid);
  if (!session.ok()) return std::move(session).error();
  if (down) {
    if (auto began = session->send_touch("began", at->first, at->second); !began.ok()) return began;
  }
  // The pause makes sense only between a press and a release: both flags with no delay given hold
  // the touch for 100 ms.
  if (down && up) sleep_ms(s.u64_or("delay-ms", 100));
  if (up) return session->send_touch("ended", at->first, at->second);
  return {};
}

AppResult<void> crown(const Step& s) {
  auto word = s.word1();
  // A missing word and one that is not a number both end in the default of 50.
  const auto delta = word ? batch::parse_f64_value(*word) : std::nullopt;
  return s.bridge.rotate_crown(s.udid, delta.value_or(50));
}

AppResult<void> wait_for(const Step& s) { return wait_for_batch_selector(s.udid, s.options.values); }

AppResult<void> button(const Step& s) {
  auto word = s.word1();
  if (!word) return AppError::bad_request("button requires a name.");
  return s.bridge.press_button(s.udid, *word, 0);
}

AppResult<void> gesture(const Step& s) {
  auto preset = s.word1();
  // Also guarantees that there is a word to skip, since subspan(1) on an empty span is undefined.
  if (!preset) return AppError::bad_request("gesture requires a preset.");
  // The options follow the preset's name.
  Step rest{s.bridge, s.udid, s.words.subspan(1), {}};
  rest.options = batch::parse_step_options({rest.words.begin(), rest.words.end()});
  auto points = gesture_coordinates(s.udid, *preset, rest.f64("screen-width"), rest.f64("screen-height"),
                                    rest.f64("delta"), rest.flag("normalized"));
  if (!points.ok()) return std::move(points).error();
  // The points are already in 0..1 and must not be converted again. The duration is the line's
  // own, else the preset's: 500 ms for scrolls, 300 ms for edge swipes.
  return perform_swipe(s.bridge, s.udid, points->start, points->end,
                       rest.u64_or("duration-ms", points->default_duration_ms), 12);
}

AppResult<void> key_combo(const Step& s) {
  auto modifiers = s.options.value("modifiers");
  if (!modifiers) return AppError::bad_request("key-combo requires --modifiers.");
  auto key_text = s.options.value("key");
  if (!key_text) return AppError::bad_request("key-combo requires --key.");
  // Both parts are parsed before the press, so a bad key or modifier sends nothing. The key goes
  // first, so its error is reported when both are wrong.
  auto usage = batch::parse_hid_key(*key_text);
  if (!usage.ok()) return std::move(usage).error();
  auto mask = batch::parse_modifier_mask(*modifiers);
  if (!mask.ok()) return std::move(mask).error();
  return s.bridge.send_key(s.udid, *usage, *mask);
}

AppResult<void> key_sequence(const Step& s) {
  auto list = s.options.value("keycodes");
  // `keys` is read only when `keycodes` is absent; if a line has both, `keycodes` wins.
  if (!list) list = s.options.value("keys");
  if (!list) return AppError::bad_request("key-sequence requires --keycodes.");
  // Parsed in full before the session opens, so a bad entry late in the list does not leave the
  // first keys pressed.
  auto usages = batch::parse_key_list(*list);
  if (!usages.ok()) return std::move(usages).error();
  const std::uint64_t delay_ms = s.u64_or("delay-ms", 100);
  auto session = s.bridge.create_input_session(s.udid);
  if (!session.ok()) return std::move(session).error();
  for (std::size_t i = 0; i < usages->size(); ++i) {
    // Waits before each key but the first, so four keys at 100 ms take three pauses, 300 ms.
    if (i > 0) sleep_ms(delay_ms);
    if (auto pressed = session->send_key((*usages)[i], 0); !pressed.ok()) return pressed;
  }
  return {};
}

// The value of the last pair named `name`.
std::optional<std::string_view> last_value(const BatchStepValues& values, std::string_view name) {
  // Searching from the back lets a repeated option override an earlier one: `--x 1 --x 2` gives 2.
  auto found = std::find_if(values.rbegin(), values.rend(), [&](const auto& pair) { return pair.first == name; });
  if (found == values.rend()) return std::nullopt;
  // A view into `values`, valid only as long as the pairs are.
  return found->second;
}

// One entry of the step table: the word accepted on a line, the action written to the record and
// the function that runs it.
struct StepKind {
  std::string_view name;
  // Differs from the name where two spellings mean one step: `waitFor` is recorded as `wait-for`.
  // `assert` runs the same function but keeps its own name.
  std::string_view recorded;
  AppResult<void> (*run)(const Step&);
};

// Adding an entry is enough for a step to be found and listed in the unsupported-step error. The
// names are unique, so their order does not affect the search.
constexpr StepKind kSteps[] = {
    {"tap", "tap", tap},
    {"key", "key", key},
    {"back", "back", back},
    {"type", "type", type},
    {"sleep", "sleep", sleep},
    {"swipe", "swipe", swipe},
    {"pinch", "pinch", pinch},
    {"touch", "touch", touch},
    {"crown", "crown", crown},
    {"assert", "assert", wait_for},
    {"button", "button", button},
    {"waitFor", "wait-for", wait_for},
    {"gesture", "gesture", gesture},
    {"wait-for", "wait-for", wait_for},
    {"key-combo", "key-combo", key_combo},
    {"key-sequence", "key-sequence", key_sequence},
    {"rotate-gesture", "rotate-gesture", rotate_gesture},
};

}  // namespace

// An error result means that the lines could not be read. A step that fails is reported inside the
// outcome, together with the records gathered so far.
error::Result<service_client::BatchOutcome> run_batch(const NativeBridge& bridge, std::string_view udid,
                              const std::vector<std::string>& step_lines,
                              const std::optional<std::filesystem::path>& file, bool continue_on_error) {
  auto lines = batch::read_batch_steps(step_lines, file, false);
  if (!lines.ok()) return error::Error(lines.error().message());
  Json records = Json::array();
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto step = run_batch_step(bridge, udid, (*lines)[i]);
    if (step.ok()) {
      // The index counts from 0 and is the line's position in the list, so records can be matched
      // to lines even after failures.
      records.push_back({{"action", *step}, {"index", i}, {"ok", true}});
      continue;
    }
    const std::string& message = step.error().message();
    records.push_back({{"error", message}, {"index", i}, {"ok", false}});
    failures.push_back(message);
    if (!continue_on_error) {
      // People get a count from 1: a failure on the third line has index 2 in its record and reads
      // "Batch step 3 failed".
      auto stopped = error::Error(fmt::format("Batch step {} failed: {}", i + 1, message));
      // The records end with the failed step; later lines were not run and have none. failureCount
      // is 1 here, since the first failure already stops the batch.
      return service_client::BatchOutcome{Json{{"failureCount", failures.size()}, {"ok", false}, {"steps", std::move(records)}},
                               std::move(stopped)};
    }
  }
  // Reached when every line has run. Failures that were passed over show only in "ok" and
  // failureCount, since no stopping error is set. A batch without lines counts as ok.
  return service_client::BatchOutcome{
      Json{{"failureCount", failures.size()}, {"ok", failures.empty()}, {"steps", std::move(records)}}, std::nullopt};
}

error::AppResult<std::string> run_batch_step(const NativeBridge& bridge, std::string_view udid,
                                             std::string_view line) {
  auto words = batch::tokenize_step(line);
  if (!words.ok()) return std::move(words).error();
  // Must precede front(), which needs at least one word.
  if (words->empty()) return AppError::bad_request("Empty batch step.");
  const std::string& name = words->front();
  const auto* kind =
      std::find_if(std::begin(kSteps), std::end(kSteps), [&](const StepKind& k) { return k.name == name; });
  if (kind == std::end(kSteps)) {
    std::vector<std::string> names;
    for (const StepKind& known : kSteps) names.emplace_back(known.name);
    // The table is not in alphabetical order, so the names are sorted for the message.
    std::sort(names.begin(), names.end());
    return batch::unsupported_step("Unsupported batch step", name, names);
  }
  // Owns the words that the Step's span looks at, so it has to stay alive until the step has run.
  const std::vector<std::string> rest(words->begin() + 1, words->end());
  const Step step{bridge, udid, rest, batch::parse_step_options(rest)};
  if (auto done = kind->run(step); !done.ok()) return std::move(done).error();
  return std::string(kind->recorded);
}

// The strict reading of an option: absent and not numeric give different errors, and neither falls
// back to a default.
error::AppResult<double> required_f64(const BatchStepValues& values, std::string_view name) {
  auto text = last_value(values, name);
  if (!text) return AppError::bad_request(fmt::format("Missing --{}.", name));
  auto number = batch::parse_f64_value(*text);
  if (!number) return AppError::bad_request(fmt::format("--{} must be numeric.", name));
  return *number;
}

cli::SelectorArgs batch_selector_from_args(const BatchStepValues& values) {
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    if (auto value = last_value(values, name)) return std::string(*value);
    return std::nullopt;
  };
  cli::SelectorArgs selector;
  selector.id = text("id");
  selector.label = text("label");
  selector.value = text("value");
  selector.element_type = text("element-type");
  // An index that is not a number is dropped, and the selector then works as if none had been
  // given.
  if (auto index = last_value(values, "index"))
    if (auto number = batch::parse_u64_value(*index)) selector.index = static_cast<std::size_t>(*number);
  return selector;
}

error::AppResult<void> wait_for_batch_selector(std::string_view udid, const BatchStepValues& values) {
  const auto bridge = in_process_bridge();
  // The reader holds the bridge and the device by reference, which is sound because polling ends
  // before this call returns.
  return wait_for_batch_selector(
      values, [&] { return bridge.accessibility_snapshot_with_options(udid, std::nullopt, std::nullopt, false); });
}

// Does the waiting for both overloads. Snapshots and time come in as arguments, so the matching
// and the timeout do not depend on a live device.
error::AppResult<void> wait_for_batch_selector(const BatchStepValues& values,
                                               const std::function<error::AppResult<Json>()>& read,
                                               const TapSearchClock& clock) {
  const cli::SelectorArgs selector = batch_selector_from_args(values);
  // An index alone is not enough, as it only chooses among matches: `assert --index 2` is refused.
  if (!selector.id && !selector.label && !selector.value && !selector.element_type)
    return AppError::bad_request("wait-for/assert requires a selector flag.");
  // `timeout-ms` takes precedence over `wait-timeout-ms`. If it is present but not a number, the
  // default of 5000 applies and the second option is not consulted.
  auto timeout_text = last_value(values, "timeout-ms");
  if (!timeout_text) timeout_text = last_value(values, "wait-timeout-ms");
  const std::uint64_t timeout_ms = (timeout_text ? batch::parse_u64_value(*timeout_text) : std::nullopt).value_or(5000);
  auto poll_text = last_value(values, "poll-interval-ms");
  const std::uint64_t poll_ms = (poll_text ? batch::parse_u64_value(*poll_text) : std::nullopt).value_or(100);
  return poll_snapshots(
      read,
      [&](const Json& snapshot) {
        // find() on a JSON value that is not an object gives end(), so it can be called before the
        // type is checked.
        auto roots = snapshot.find("roots");
        // A snapshot without a "roots" array counts as no match yet, not as an error of its own.
        if (!snapshot.is_object() || roots == snapshot.end() || !roots->is_array()) return false;
        // One matching element under one root is enough, and the remaining roots are not searched.
        for (const auto& root : *roots)
          if (cli_output::node_contains_matching_element(root, selector)) return true;
        return false;
      },
      timeout_ms, poll_ms, clock, "No accessibility element matched the selector.");
}

}  // namespace kelmora::commands
