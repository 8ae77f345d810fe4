/*
 * Turns text batch lines into the JSON step objects a batch request carries. A line is split into
 * words, the first of which selects a builder from a fixed table; the builder receives the
 * remaining words and the parsed options and returns one JSON object, or an error. Optional
 * numbers that are absent or do not read fall back to a default or to null, whereas bad keys, key
 * modifiers of a combo, sleep durations and unknown step names fail the line. The table is built
 * on first use and shared by later calls. Translating several lines stops at the first error, so a
 * body is meant to be wrapped around a complete list.
 */
#include "batch/batch_translation.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/key_parsers.hpp"

namespace kelmora::batch {
namespace {

using error::AppError;
using nlohmann::json;

//! A line after the step name: its words and its options.
struct Line {
  std::vector<std::string> words;  //!< after the step name
  StepOptions options;

  // Counts from 1, so word(1) is the first word after the step name. Zero or a number past the end
  // gives an empty string, which lets builders ask for words the line may not have.
  std::string word(std::size_t n) const { return n >= 1 && n <= words.size() ? words[n - 1] : std::string(); }
  std::optional<std::string_view> value(std::string_view name) const { return options.value(name); }
  bool flag(std::string_view name) const { return options.flag(name); }
};

// JSON has no spelling for infinity or NaN, so those become null here before they reach a step.
json f64_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// An absent option and one whose text does not read both give the fallback, so a mistyped number
// does not fail the line.
json u64_or(const Line& line, std::string_view name, std::uint64_t fallback) {
  auto text = line.value(name);
  auto v = text ? parse_u64_value(*text) : std::nullopt;
  return v.value_or(fallback);
}

json u32_or(const Line& line, std::string_view name, std::uint32_t fallback) {
  auto text = line.value(name);
  auto v = text ? parse_u32_value(*text) : std::nullopt;
  return v.value_or(fallback);
}

// Null covers both an absent option and an unreadable one. It takes the options rather than the
// Line so that the selector and expectation builders, which have no Line, can use it too.
json u64_or_null(const StepOptions& options, std::string_view name) {
  auto text = options.value(name);
  auto v = text ? parse_u64_value(*text) : std::nullopt;
  return v ? json(*v) : json(nullptr);
}

// Null has three sources here: no option, text that does not read, and a number that is not
// finite.
json f64_or_null(const Line& line, std::string_view name) {
  auto text = line.value(name);
  auto v = text ? parse_f64_value(*text) : std::nullopt;
  return v ? f64_json(*v) : json(nullptr);
}

json text_or_null(const StepOptions& options, std::string_view name) {
  auto text = options.value(name);
  return text ? json(std::string(*text)) : json(nullptr);
}

// Keeps three states apart: true, false and null for no usable value. A plain flag could not tell
// a requested false from an option that was left out.
json bool_or_null(const StepOptions& options, std::string_view name) {
  auto text = options.value(name);
  auto v = text ? parse_bool_value(*text) : std::nullopt;
  return v ? json(*v) : json(nullptr);
}

//! The option when present at all, else word n; a text that does not read gives the default.
json f64_option_or_word(const Line& line, std::string_view name, std::size_t n, double fallback) {
  // Presence decides, not readability: an option whose text does not read still hides word n, and
  // the result is the fallback, not the word.
  const auto option = line.value(name);
  const std::string text = option ? std::string(*option) : line.word(n);
  auto v = parse_f64_value(text);
  return f64_json(v.value_or(fallback));
}

//! The fields shared by waitFor, assert, assertNot and scrollUntilVisible.
json wait_step(std::string_view action, const Line& line, std::uint64_t default_timeout) {
  // Each inner pair starts with a string, which is what makes the JSON library build an object
  // from these braces instead of an array.
  json step = {{"action", action},
               {"selector", batch_selector_json(line.options)},
               {"source", text_or_null(line.options, "source")},
               {"maxDepth", u64_or_null(line.options, "max-depth")},
               {"includeHidden", line.flag("include-hidden")},
               {"pollMs", u64_or(line, "poll-interval-ms", 100)}};
  // The name is chosen by presence alone. If timeout-ms is given but does not read, the default
  // applies and wait-timeout-ms is not consulted.
  const auto timeout_name = line.value("timeout-ms") ? "timeout-ms" : "wait-timeout-ms";
  step["timeoutMs"] = u64_or(line, timeout_name, default_timeout);
  return step;
}

using StepBuilder = std::function<error::AppResult<json>(const Line&)>;

json action_only(std::string_view action) { return json{{"action", action}}; }

// Built once by the initializer of a local static, which C++ runs a single time even with
// concurrent first calls. Later calls return the same read-only map, so its builders must not hold
// references to anything local to that initializer.
const std::map<std::string, StepBuilder, std::less<>>& step_table() {
  static const std::map<std::string, StepBuilder, std::less<>> table = [] {
    std::map<std::string, StepBuilder, std::less<>> t;
    t["tap"] = [](const Line& line) -> error::AppResult<json> {
      // Coordinates and selector are both written whichever the line gave, with null for what is
      // missing; no check here requires either one.
      json step = {{"action", "tap"},
                   {"x", f64_or_null(line, "x")},
                   {"y", f64_or_null(line, "y")},
                   {"normalized", line.flag("normalized")},
                   {"selector", batch_selector_json(line.options)},
                   {"durationMs", u64_or(line, "duration-ms", 60)},
                   {"waitTimeoutMs", u64_or(line, "wait-timeout-ms", 0)},
                   {"pollMs", u64_or(line, "poll-interval-ms", 100)}};
      // The expect member is left out entirely when there is no expectation, unlike the selector,
      // whose members stay present as null.
      if (auto expect = batch_expectation_json(line.options)) step["expect"] = std::move(*expect);
      return step;
    };
    // Takes the key from the first word and the modifiers as a number, where unreadable text
    // counts as 0. The key-combo step emits the same action but reads its modifiers with a parser
    // that can fail the line.
    t["key"] = [](const Line& line) -> error::AppResult<json> {
      auto code = parse_hid_key(line.word(1));
      if (!code) return std::move(code).error();
      return json{{"action", "key"}, {"keyCode", *code}, {"modifiers", u32_or(line, "modifiers", 0)}};
    };
    t["key-combo"] = [](const Line& line) -> error::AppResult<json> {
      // A missing option is passed on as empty text, leaving the key parser to decide the outcome.
      // The key is read before the modifiers, so its error is the one reported when both are bad.
      auto code = parse_hid_key(line.value("key").value_or(""));
      if (!code) return std::move(code).error();
      auto mask = parse_modifier_mask(line.value("modifiers").value_or(""));
      if (!mask) return std::move(mask).error();
      return json{{"action", "key"}, {"keyCode", *code}, {"modifiers", *mask}};
    };
    t["key-sequence"] = [](const Line& line) -> error::AppResult<json> {
      // The keycodes option wins when both spellings are present; keys is read only in its
      // absence.
      auto keys = line.value("keycodes");
      if (!keys) keys = line.value("keys");
      auto codes = parse_key_list(keys.value_or(""));
      if (!codes) return std::move(codes).error();
      return json{{"action", "keySequence"}, {"keyCodes", *codes}, {"delayMs", u64_or(line, "delay-ms", 0)}};
    };
    // Only the first word becomes the text; later words are not joined to it. With no word the
    // text is an empty string, not an error.
    t["type"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "type"}, {"text", line.word(1)}, {"delayMs", u64_or(line, "delay-ms", 12)}};
    };
    t["button"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "button"}, {"button", line.word(1)}, {"durationMs", u32_or(line, "duration-ms", 0)}};
    };
    t["launch"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "launch"}, {"bundleId", line.word(1)}};
    };
    t["open-url"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "openUrl"}, {"url", line.word(1)}};
    };
    t["sleep"] = [](const Line& line) -> error::AppResult<json> {
      // The optional view points into the line's own words, which outlive this call. It stays
      // empty when there is no word, so the parser can tell that apart from an empty word.
      std::optional<std::string_view> word;
      if (!line.words.empty()) word = line.words.front();
      auto ms = parse_batch_sleep_duration_ms(line.options.values, word);
      if (!ms) return std::move(ms).error();
      return json{{"action", "sleep"}, {"ms", *ms}};
    };
    t["touch"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "touch"},
                  {"x", f64_option_or_word(line, "x", 1, 0)},
                  {"y", f64_option_or_word(line, "y", 2, 0)},
                  {"phase", std::string(line.value("phase").value_or("began"))},
                  {"down", line.flag("down")},
                  {"up", line.flag("up")},
                  {"delayMs", u64_or(line, "delay-ms", 100)}};
    };
    t["swipe"] = [](const Line& line) -> error::AppResult<json> {
      // Each coordinate falls back separately. A bare swipe runs from (0.5, 0.75) to (0.5, 0.25);
      // with 0.2 as its single word, only startX changes and the start becomes (0.2, 0.75).
      return json{{"action", "swipe"},
                  {"startX", f64_option_or_word(line, "start-x", 1, 0.5)},
                  {"startY", f64_option_or_word(line, "start-y", 2, 0.75)},
                  {"endX", f64_option_or_word(line, "end-x", 3, 0.5)},
                  {"endY", f64_option_or_word(line, "end-y", 4, 0.25)},
                  {"durationMs", u64_or(line, "duration-ms", 350)},
                  {"steps", u32_or(line, "steps", 12)}};
    };
    t["gesture"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "gesture"},
                  {"preset", line.words.empty() ? std::string("scroll-down") : line.word(1)},
                  {"durationMs", u64_or_null(line.options, "duration-ms")},
                  {"delta", f64_or_null(line, "delta")},
                  {"steps", u32_or(line, "steps", 12)}};
    };
    t["crown"] = [](const Line& line) -> error::AppResult<json> {
      auto text = line.value("delta");
      auto v = text ? parse_f64_value(*text) : std::nullopt;
      // The default of 50 replaces an absent or unreadable delta, while the gesture step sends
      // null in that case.
      return json{{"action", "crown"}, {"delta", f64_json(v.value_or(50))}};
    };
    t["back"] = [](const Line& line) -> error::AppResult<json> {
      return json{{"action", "back"},
                  {"timeoutMs", u64_or(line, "timeout-ms", 5000)},
                  {"pollMs", u64_or(line, "poll-interval-ms", 100)},
                  {"fallbackSwipe", !line.flag("no-fallback-swipe")}};
    };
    // Registers one builder under several spellings. The reference to the map is used only while
    // the table is being filled; the stored builders copy action and timeout, and action points to
    // a string literal, so they stay valid after this function returns.
    auto wait = [&t](std::initializer_list<const char*> names, const char* action, std::uint64_t timeout) {
      for (const char* name : names)
        t[name] = [action, timeout](const Line& line) -> error::AppResult<json> { return wait_step(action, line, timeout); };
    };
    wait({"waitFor", "wait-for"}, "waitFor", 5000);
    wait({"assert"}, "assert", 5000);
    wait({"assertNot", "assert-not", "waitForNot", "wait-for-not"}, "assertNot", 5000);
    for (const char* name : {"scrollUntilVisible", "scroll-until-visible"}) {
      t[name] = [](const Line& line) -> error::AppResult<json> {
        // Starts from the shared wait fields with a longer default timeout, 10000 against 5000,
        // then adds the direction, whose text is passed through unchecked.
        json step = wait_step("scrollUntilVisible", line, 10000);
        step["direction"] = std::string(line.value("direction").value_or("down"));
        return step;
      };
    }
    const std::pair<const char*, const char*> bare[] = {{"home", "home"},
                                                        {"app-switcher", "appSwitcher"},
                                                        {"rotate-left", "rotateLeft"},
                                                        {"rotate-right", "rotateRight"},
                                                        {"dismiss-keyboard", "dismissKeyboard"},
                                                        {"toggle-appearance", "toggleAppearance"}};
    // The action pointer is copied into each builder, because a reference would dangle once this
    // local array is gone; the literals it points to live on. Words and options of these steps are
    // ignored.
    for (const auto& [name, action] : bare)
      t[name] = [action = action](const Line&) -> error::AppResult<json> { return action_only(action); };
    return t;
  }();
  return table;
}

}  // namespace

// Reads options only, never the line's words. The regex member is a plain flag, so it is false
// rather than null when absent.
json batch_selector_json(const StepOptions& options) {
  return json{{"text", text_or_null(options, "text")},
              {"id", text_or_null(options, "id")},
              {"label", text_or_null(options, "label")},
              {"value", text_or_null(options, "value")},
              {"elementType", text_or_null(options, "element-type")},
              {"index", u64_or_null(options, "index")},
              {"enabled", bool_or_null(options, "enabled")},
              {"checked", bool_or_null(options, "checked")},
              {"focused", bool_or_null(options, "focused")},
              {"selected", bool_or_null(options, "selected")},
              {"regex", options.flag("regex")}};
}

std::optional<json> batch_expectation_json(const StepOptions& options) {
  // Only options that identify an element count. A tap with just expect-timeout-ms or
  // expect-max-depth therefore gets no expectation at all.
  bool any = false;
  for (std::string_view name : {"expect-id", "expect-label", "expect-value", "expect-element-type", "expect-type", "expect-index"})
    any = any || options.value(name).has_value();
  if (!any) return std::nullopt;
  // The longer name wins when both are given; expect-type is its fallback spelling.
  const char* type_name = options.value("expect-element-type") ? "expect-element-type" : "expect-type";
  auto u64_with = [&](std::string_view name, std::uint64_t fallback) {
    auto text = options.value(name);
    auto v = text ? parse_u64_value(*text) : std::nullopt;
    return v.value_or(fallback);
  };
  // The poll interval has no expect- name of its own: it comes from the same poll-interval-ms
  // option that sets the tap's pollMs, so one value drives both.
  return json{{"selector",
               {{"id", text_or_null(options, "expect-id")},
                {"label", text_or_null(options, "expect-label")},
                {"value", text_or_null(options, "expect-value")},
                {"elementType", text_or_null(options, type_name)},
                {"index", u64_or_null(options, "expect-index")}}},
              {"source", "native-ax"},
              {"maxDepth", u64_with("expect-max-depth", 8)},
              {"includeHidden", options.flag("expect-include-hidden")},
              {"timeoutMs", u64_with("expect-timeout-ms", 5000)},
              {"pollMs", u64_with("poll-interval-ms", 100)}};
}

error::AppResult<json> batch_line_to_json_step(std::string_view text) {
  auto words = tokenize_step(text);
  if (!words) return std::move(words).error();
  if (words->empty()) return AppError::bad_request("Empty batch step.");
  // The emptiness check above must come first, since front() needs an element. The name is moved
  // out, and the remaining words are then taken from the second position, so the emptied slot is
  // not read again.
  const std::string name = std::move(words->front());
  Line line;
  line.words.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  line.options = parse_step_options(line.words);
  const auto& table = step_table();
  auto found = table.find(name);
  // The error receives every registered name, alternative spellings included, in the map's sorted
  // order, so a step added to the table is listed without further work.
  if (found == table.end()) {
    std::vector<std::string> names;
    for (const auto& [known, builder] : table) names.push_back(known);
    return unsupported_step("Unsupported service batch step", name, names);
  }
  return found->second(line);
}

// All or nothing: when a line fails, the steps already translated are discarded. An empty list
// succeeds with no steps.
error::AppResult<std::vector<json>> batch_lines_to_json_steps(const std::vector<std::string>& lines) {
  std::vector<json> steps;
  steps.reserve(lines.size());
  for (const auto& line : lines) {
    auto step = batch_line_to_json_step(line);
    if (!step) return std::move(step).error();
    steps.push_back(std::move(*step));
  }
  return steps;
}

// Takes the steps by value and moves them into the body, so a caller that moves its list in avoids
// a copy. An empty list still gives an empty array, not null.
json service_batch_body(std::vector<json> steps, bool continue_on_error) {
  return {{"action", "batch"}, {"continueOnError", continue_on_error}, {"steps", std::move(steps)}};
}

}  // namespace kelmora::batch
