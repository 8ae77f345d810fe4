/*
 * Reads a mobile UI flow written in YAML and turns it into a plan of JSON service steps, pauses
 * and screenshots, without running any of it. Data goes from file to UTF-8 text, to YAML
 * documents, to command lists with the header's `env` filled in, and then command by command
 * through `plan_maestro_command`. Placeholders are filled before planning, so the planners see
 * finished texts. Nothing is kept between calls; the header's app id travels in `MaestroFlow`.
 * Failures come back as error values, labelled with the list and step when a command is at fault.
 */
#include "batch/maestro_flow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "batch/batch_lines.hpp"
#include "batch/key_parsers.hpp"
#include "fd/unique_fd.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch {
namespace {

using error::AppError;
using nlohmann::json;

constexpr std::string_view kRegexSpecials = "#$&()*+-.?[\\]^{|}~";

// Gives a pattern that matches just this text, so `a.b` becomes `^a\.b$`. Unlike
// `flow_text_pattern` it folds no case and lets no space stand for a line break.
// `maestro_selector` uses it for fields that must stay literal while the selector as a whole is in
// regex mode.
std::string exact_pattern(std::string_view text) {
  std::string out = "^";
  for (char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

// A space of a flow's text also stands for a line break, as a label's line breaks show as spaces.
constexpr std::string_view kSpaceOrLineBreak = "(?: |\\r?\\n)";
// For use inside a character class, where an alternation group would be read as single members;
// the three characters are therefore listed one by one.
constexpr std::string_view kSpaceAndLineBreaks = " \\r\\n";

//! `text` with every pattern character escaped, each space standing for a space or a line break.
std::string literal_flow_pattern(std::string_view text) {
  // `Log in?` becomes `Log(?: |\r?\n)in\?`. The escaped characters are all ASCII, so the bytes of
  // a multi-byte UTF-8 character pass through unchanged.
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += kSpaceOrLineBreak;
      continue;
    }
    if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

//! The pattern with each space it matches literally (written plainly, escaped, inside a class
//! or between \Q and \E) also matching a line break.
std::string spaced_flow_pattern(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  // The scan goes over the pattern construct by construct, because what a space must turn into
  // depends on whether it stands in a class, in a quoted run or on its own.
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == ' ') {
        out += kSpaceOrLineBreak;
      } else if (next == 'Q') {
        // A `\Q` without a closing `\E` quotes the rest of the pattern. The quoted part is
        // rewritten as escaped literal text, so neither marker is copied to the output.
        const auto end = pattern.find("\\E", i + 2);
        const auto quoted = pattern.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2);
        out += literal_flow_pattern(quoted);
        i = end == std::string_view::npos ? pattern.size() : end + 2;
        continue;
      } else {
        // Other escapes are copied as a pair. Taking both characters at once keeps `\[` from being
        // read as the start of a class.
        out += c;
        out += next;
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class runs to its first `]` that is not its first member, an escape or a `[:name:]`.
      out += c;
      ++i;
      // The negation sign is copied before `first` is set, so in `[^]a]` the `]` after it still
      // counts as a member and not as the end.
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      bool first = true;
      while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
          if (pattern[i + 1] == ' ') out += kSpaceAndLineBreaks;
          else out.append(pattern.substr(i, 2));
          i += 2;
        } else if (pattern.substr(i).starts_with("[:") && pattern.find(":]", i + 2) != std::string_view::npos) {
          // A named class such as `[:alpha:]` is copied whole; otherwise its own `]` would end the
          // surrounding class too early.
          const auto end = pattern.find(":]", i + 2) + 2;
          out.append(pattern.substr(i, end - i));
          i = end;
        } else if (pattern[i] == ' ') {
          out += kSpaceAndLineBreaks;
          ++i;
        } else {
          out += pattern[i++];
        }
      }
      // Copies the closing `]`. The bounds test covers a class that runs to the end of the pattern
      // without one.
      if (i < pattern.size()) out += pattern[i++];
      continue;
    }
    if (c == ' ') out += kSpaceOrLineBreak;
    else out += c;
    ++i;
  }
  return out;
}

//! A flow's text as the pattern the service matches it with: it must match the whole of what
//! an element shows, letters match in either case, `.` matches line breaks too, and a space
//! matches a line break. A literal text, or a pattern that does not compile, is matched as
//! written (with the same rules for case and spaces); so is a pattern that does not match its
//! own text, beside the pattern, as an element that shows what the flow wrote (`Forgot
//! password?`) is the one it means.
std::string flow_text_pattern(std::string_view text, bool literal) {
  // A flow text that does not compile is an expected case with its own handling below, so the
  // library's error logging is turned off.
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::StringPiece piece(text.data(), text.size());
  // The text is compiled as it was written, before any rewriting; `spaced_flow_pattern` is
  // therefore only given patterns that RE2 accepts.
  const bool as_pattern = !literal && re2::RE2(piece, options).ok();
  const std::string written = literal_flow_pattern(text);
  if (!as_pattern) return fmt::format("(?is)^(?:{})$", written);
  auto anchored = fmt::format("(?is)^(?:{})$", spaced_flow_pattern(text));
  // `Save` matches itself, so the anchored pattern is enough. `Forgot password?` does not, since
  // its `?` makes the `d` optional and leaves no place for the question mark itself.
  if (const re2::RE2 own(anchored, options); own.ok() && re2::RE2::PartialMatch(piece, own)) return anchored;
  // For `Yes|No` the group holds `(?:Yes|No)|Yes\|No`, which accepts either word or the text as
  // written. The inner group keeps the flow's own alternatives together, and the outer one keeps
  // `^` and `$` applying to all of them.
  return fmt::format("(?is)^(?:(?:{})|{})$", spaced_flow_pattern(text), written);
}

// An absent field becomes JSON null, which `element_selector` passes over when it looks for
// something that names an element.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

using Env = std::map<std::string, std::string, std::less<>>;

// ASCII only: a letter or underscore first, then letters, digits or underscores. `USER_2` is a
// name, while `2USER`, `a.b` and the empty text are not and make `fill_placeholders` refuse the
// placeholder.
bool is_env_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

//! `text` with each `${NAME}` replaced by its value in `env`; an unclosed "${" stays as written.
error::AppResult<std::string> fill_placeholders(std::string_view text, const Env& env) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto open = text.find("${", at);
    // `close` is also npos when there is no opening mark, so the single test below ends the loop
    // both for "no more placeholders" and for "never closed".
    const auto close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!is_env_name(name))
      return AppError::bad_request(
          fmt::format("`${{{}}}` is an expression; only names from the header's `env` are filled in.", name));
    auto value = env.find(name);
    if (value == env.end())
      return AppError::bad_request(fmt::format("`${{{}}}` is not defined: the header's `env` does not name it.", name));
    // The text before the placeholder is copied, then the value. The search goes on after the
    // closing brace in the input, so a value that itself contains `${` is not expanded again. With
    // NAME set to Ann, `Hi ${NAME}!` becomes `Hi Ann!`.
    out.append(text.substr(at, open - at)).append(value->second);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

//! Fills the placeholders of every string inside `value` (mapping keys stay as written).
error::AppResult<void> fill_all_placeholders(YamlValue& value, const Env& env) {
  if (value.is_string()) {
    if (value.text.find("${") == std::string::npos) return {};
    auto filled = fill_placeholders(value.text, env);
    if (!filled) return std::move(filled).error();
    // Only the text changes: the value stays a String even when the filled text looks like a
    // number or a boolean.
    value.text = std::move(*filled);
    return {};
  }
  // Sequences and mappings are walked recursively and edited in place. The first failure ends the
  // walk, and values filled before it keep their new text.
  for (auto& item : value.items)
    if (auto done = fill_all_placeholders(item, env); !done) return done;
  for (auto& entry : value.entries)
    if (auto done = fill_all_placeholders(entry.second, env); !done) return done;
  return {};
}

//! A scalar of the header's `env` as the text it stands for: as written, so `0042` stays 0042.
std::optional<std::string> env_text(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::String:
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::Integer:
    case YamlValue::Kind::Float: return v.text;
    // A name written without a value counts as defined and empty, so its placeholder vanishes
    // instead of being refused. Sequences and mappings have no text form and give none.
    case YamlValue::Kind::Null: return std::string();
    default: return std::nullopt;
  }
}

// The second command of a start list, a tap, reads "Maestro flow `onFlowStart` step 2 (index 1,
// `tapOn`)". The main list is passed as an empty name and leaves the list part out.
std::string step_label(std::string_view list, std::size_t i, const YamlValue& command) {
  return fmt::format("Maestro flow {}step {} (index {}, `{}`)", list.empty() ? std::string() : fmt::format("`{}` ", list),
                     i + 1, i, maestro_command_name(command));
}

// ---- argument keys ----------------------------------------------------------------------

constexpr std::string_view kSelectorKeys[] = {"text",    "id",      "label",   "value",    "type",    "index",
                                              "enabled", "checked", "focused", "selected", "regex"};

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

//! Why a key of the format that would change the command cannot be honoured here.
std::optional<std::string_view> unsupported_reason(std::string_view key) {
  // Asked only about keys that `check_keys` has not already accepted. That is why `repeat` can be
  // answered with "only `tapOn` repeats": `tapOn` lists it among its own keys and does not get
  // here.
  static constexpr std::string_view relational[] = {"above",   "below",         "leftOf",
                                                    "rightOf", "childOf",       "containsChild",
                                                    "containsDescendants"};
  if (contains(relational, key)) return "relational selectors are not supported";
  if (key == "width" || key == "height" || key == "tolerance") return "matching by size is not supported";
  if (key == "from") return "swipes from an element are not supported";
  if (key == "permissions" || key == "arguments" || key == "clearKeychain" || key == "launchArguments")
    return "this launch option is not supported";
  if (key == "repeat" || key == "delay") return "only `tapOn` repeats";
  return std::nullopt;
}

//! Refuses every argument key that is not `own`, a selector key (when `selector`) or
//! `optional` (when these are the command's own arguments, not a selector inside them), naming them: those of the format that would change the command with the reason
//! they cannot be honoured, the others as not understood.
error::AppResult<void> check_keys(std::string_view command, const YamlValue& args, std::span<const std::string_view> own,
                                  bool selector, bool command_args = true) {
  // A bare string, a number or null has no keys to check; whether it will do is for the command's
  // own reading to decide.
  if (!args.is_mapping()) return {};
  std::vector<std::string> unknown, unsupported;
  for (const auto& [key, value] : args.entries) {
    if (!key.is_string()) {
      unknown.push_back("a key that is not text");
      continue;
    }
    const std::string_view k = key.text;
    // Accepted keys are tested first, so a command can take a key that `unsupported_reason` would
    // refuse elsewhere, as `launchApp` does with `clearKeychain`.
    if ((command_args && k == "optional") || contains(own, k) || (selector && contains(kSelectorKeys, k))) continue;
    if (auto reason = unsupported_reason(k)) unsupported.push_back(fmt::format("`{}` ({})", k, *reason));
    else unknown.push_back(fmt::format("`{}`", k));
  }
  if (unknown.empty() && unsupported.empty()) return {};
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
  };
  std::string message = fmt::format("`{}`", command);
  if (!unknown.empty()) message += fmt::format(" does not understand {}", join(unknown));
  // With both kinds present the message runs on: "`swipe` does not understand `foo` and cannot
  // honour `from` (swipes from an element are not supported)." With only the second kind the "and"
  // is left out.
  if (!unsupported.empty()) message += fmt::format("{} cannot honour {}", unknown.empty() ? "" : " and", join(unsupported));
  return AppError::bad_request(message + ".");
}

//! A selector that names no element would match the screen's root, and an empty pattern any
//! element: both are refused.
error::AppResult<json> element_selector(std::string_view command, const YamlValue& value) {
  auto selector = maestro_selector(value);
  if (!selector) return selector;
  const bool regex = (*selector)["regex"] == true;
  // `shownText` holds a finished pattern with anchors and is not empty even for an empty text, so
  // the emptiness test needs the text from the flow. It is present whenever `shownText` is not
  // null, which makes the dereference in the loop valid.
  const auto raw_text = value.is_string() ? std::optional<std::string>(value.text) : yaml_string_field(value, "text");
  const bool literal_text = value.is_mapping() && yaml_bool_field(value, "regex") == false;
  std::optional<std::string> empty_pattern;
  for (const auto& [key, member] : selector->items()) {
    // These three members say how to match and not what, and null members were not given; neither
    // kind names an element.
    if (key == "regex" || key == "onScreen" || key == "innermost" || member.is_null()) continue;
    // The text as written: its pattern always holds the anchors.
    const bool empty = key == "shownText" ? !literal_text && raw_text->empty()
                                          : regex && member.is_string() && member.get_ref<const std::string&>().empty();
    // One usable member is enough. Flags and numbers count, so `enabled: false` or `index: 0`
    // alone names an element, and so does an empty `text` with `regex: false`, whose pattern
    // matches only an empty text.
    if (!empty) return selector;
    // The first empty pattern is kept for the message, under the name the flow uses: `elementType`
    // is reported as `type` and `shownText` as `text`.
    if (!empty_pattern) empty_pattern = key == "elementType" ? "type" : key == "shownText" ? "text" : key;
  }
  if (empty_pattern)
    return AppError::bad_request(
        fmt::format("`{}` names no element: an empty `{}` pattern matches every element.", command, *empty_pattern));
  return AppError::bad_request(fmt::format(
      "`{}` names no element: give `text`, `id`, `label`, `value`, `type`, `index`, `enabled`, `checked`, `focused` or "
      "`selected`.",
      command));
}

// Three outcomes: an error for a value that is not a boolean, none for an absent or null key, and
// otherwise the flag. A quoted "true" is a string and is refused, so a mistyped option does not
// quietly fall back to its default.
error::AppResult<std::optional<bool>> bool_key(const YamlValue& args, std::string_view key) {
  const YamlValue* field = yaml_field(args, key);
  if (!field || field->is_null()) return std::optional<bool>();
  if (field->kind != YamlValue::Kind::Bool) return AppError::bad_request(fmt::format("`{}` must be true or false.", key));
  return std::optional<bool>(field->boolean);
}

// Wraps a step for the commands that set nothing but the step and its detail. `tap_on` builds its
// own because it also sets `times` and `pause_ms`.
error::AppResult<MaestroCommandPlan> service_step(json step, json detail) {
  return MaestroCommandPlan{MaestroServiceStep{std::move(step), std::move(detail)}};
}

//! One coordinate of a point text: "50%" as the fraction 0.5, "120" as a pixel.
struct Coordinate {
  double value;
  bool percent;
};

error::AppResult<Coordinate> read_coordinate(std::string_view part) {
  part = text::trim_unicode(part);
  const bool percent = part.ends_with('%');
  if (percent) part.remove_suffix(1);
  if (part.empty()) return AppError::bad_request("cannot parse float from empty string");
  auto number = parse_f64_value(part);
  // The finite test turns away infinities and NaN, which could not be used as a position.
  if (!number || !std::isfinite(*number)) return AppError::bad_request("invalid float literal");
  return Coordinate{percent ? *number / 100.0 : *number, percent};
}

struct Point {
  double x, y;
  bool normalized;  //!< both parts in percent; false when both are pixels
};

// Splits at the first comma. "50%, 25%" gives 0.5 and 0.25 with `normalized` true, "120, 300"
// gives pixels, and "50%, 300" is refused because one flag has to describe both parts.
error::AppResult<Point> read_point(std::string_view text, std::string_view label) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return AppError::bad_request(fmt::format("{} must be `x,y`.", label));
  auto x = read_coordinate(text.substr(0, comma));
  if (!x) return std::move(x).error();
  auto y = read_coordinate(text.substr(comma + 1));
  if (!y) return std::move(y).error();
  if (x->percent != y->percent)
    return AppError::bad_request(fmt::format("{} must give both parts in percent or both in pixels.", label));
  return Point{x->value, y->value, x->percent};
}


error::AppResult<MaestroCommandPlan> tap_on(const YamlValue& args) {
  static constexpr std::string_view own[] = {"point", "timeout", "repeat", "delay", "retryTapIfNoChange",
                                             "waitUntilVisible", "waitToSettleTimeoutMs"};
  if (auto keys = check_keys("tapOn", args, own, true); !keys) return std::move(keys).error();
  std::uint64_t times = 1, pause_ms = 100;
  // A null `repeat` counts as absent. Zero is refused, so a planned tap happens at least once, and
  // the upper bound limits how long one command can go on.
  if (const YamlValue* repeat = yaml_field(args, "repeat"); repeat && !repeat->is_null()) {
    auto n = repeat->non_negative_integer();
    if (!n || *n == 0 || *n > kMaxTapRepeat)
      return AppError::bad_request(fmt::format("`repeat` must be a whole number from 1 to {}.", kMaxTapRepeat));
    times = *n;
  }
  if (const YamlValue* delay = yaml_field(args, "delay"); delay && !delay->is_null()) {
    auto n = delay->non_negative_integer();
    if (!n || *n > kMaxFlowPauseMs)
      return AppError::bad_request(
          fmt::format("`delay` must be a whole number of milliseconds from 0 to {}.", kMaxFlowPauseMs));
    pause_ms = *n;
  }
  MaestroServiceStep planned;
  // The selector is built only when there is no `point`, since `element_selector` would refuse a
  // tap that gives nothing but a position.
  if (auto point = yaml_string_field(args, "point")) {
    auto p = read_point(*point, "point");
    if (!p) return std::move(p).error();
    planned.step = {{"action", "tap"}, {"x", p->x}, {"y", p->y}, {"normalized", p->normalized}};
  } else {
    auto selector = element_selector("tapOn", args);
    if (!selector) return std::move(selector).error();
    planned.step = {{"action", "tap"},
                    {"selector", std::move(*selector)},
                    {"waitTimeoutMs", yaml_u64_field(args, "timeout").value_or(5000)}};
  }
  planned.times = times;
  // A pause only has meaning between taps, so a single tap gets 0 even when `delay` is given. The
  // value has still been checked above.
  planned.pause_ms = times > 1 ? pause_ms : 0;
  return MaestroCommandPlan{std::move(planned)};
}

//! The swipe's `duration`: none when absent; past `kMaxFlowPauseMs`, or not a whole number, refused.
error::AppResult<std::optional<std::uint64_t>> swipe_duration(const YamlValue& args) {
  const YamlValue* field = yaml_field(args, "duration");
  if (!field || field->is_null()) return std::optional<std::uint64_t>();
  auto n = field->non_negative_integer();
  if (!n || *n > kMaxFlowPauseMs)
    return AppError::bad_request(
        fmt::format("swipe `duration` must be a whole number of milliseconds from 0 to {}.", kMaxFlowPauseMs));
  return std::optional<std::uint64_t>(*n);
}

error::AppResult<MaestroCommandPlan> swipe(const YamlValue& args) {
  static constexpr std::string_view own[] = {"direction", "start", "end", "duration", "label", "waitToSettleTimeoutMs"};
  if (auto keys = check_keys("swipe", args, own, false); !keys) return std::move(keys).error();
  auto duration = swipe_duration(args);
  if (!duration) return std::move(duration).error();
  // Covers both `swipe: left` and `swipe: {direction: left}`. With neither a direction nor points,
  // the swipe falls through to the default further down.
  auto direction = yaml_string_or_field(args, "direction");
  // Presence is what counts here, not type: a `start` that is not a text still selects the point
  // form, where it is then refused.
  const bool has_start = yaml_field(args, "start") != nullptr, has_end = yaml_field(args, "end") != nullptr;
  // Both would leave one of them unused: where the swipe goes would be a guess.
  if (yaml_field(args, "direction") && (has_start || has_end))
    return AppError::bad_request("`swipe` takes `direction` or `start` and `end`, not both.");
  if (!direction && (has_start || has_end)) {
    auto start_text = yaml_string_field(args, "start"), end_text = yaml_string_field(args, "end");
    if (!start_text || !end_text) return AppError::bad_request("swipe requires both `start` and `end` as `x,y` texts.");
    auto start = read_point(*start_text, "start");
    if (!start) return std::move(start).error();
    auto end = read_point(*end_text, "end");
    if (!end) return std::move(end).error();
    // Unlike a tap's step, the step built here carries no `normalized` flag, so pixel values could
    // not be told from fractions.
    if (!start->normalized || !end->normalized)
      return AppError::bad_request("swipe `start` and `end` must be percentages of the screen, for example `90%, 50%`.");
    json step = {{"action", "swipe"}, {"startX", start->x}, {"startY", start->y}, {"endX", end->x}, {"endY", end->y}};
    // The first star opens the result, already checked above, and the second the optional inside
    // it. Without a duration the key is left out, so no default is chosen here.
    if (*duration) step["durationMs"] = **duration;
    return service_step(std::move(step), {{"start", *start_text}, {"end", *end_text}});
  }
  // `written` keeps the flow's spelling for the message and the detail, while a lower-case copy is
  // compared, so `UP` works as well. A swipe without a direction goes up.
  const std::string written = direction.value_or("up");
  // The named direction is the finger's: up moves it upwards, which scrolls the content down.
  const std::string word = text::ascii_lower(written);
  // The names cross over because the presets are named after the content. `left` becomes
  // `scroll-right`, which `normalized_gesture_coordinates` drags from x 0.725 to 0.275 at the
  // default span.
  const char* preset = word == "up" ? "scroll-down"
                       : word == "down" ? "scroll-up"
                       : word == "left" ? "scroll-right"
                       : word == "right" ? "scroll-left"
                                         : nullptr;
  if (!preset) return AppError::bad_request(fmt::format("Unsupported Maestro swipe direction `{}`.", written));
  json step = {{"action", "gesture"}, {"preset", preset}};
  if (*duration) step["durationMs"] = **duration;
  return service_step(std::move(step), {{"direction", written}});
}

error::AppResult<MaestroCommandPlan> press_key(const YamlValue& args) {
  static constexpr std::string_view own[] = {"key", "label"};
  if (auto keys = check_keys("pressKey", args, own, false); !keys) return std::move(keys).error();
  auto key = yaml_string_or_field(args, "key");
  if (!key) return AppError::bad_request("pressKey requires a key.");
  // The format's Home key is the device's home button, not the keyboard's Home key.
  if (text::equals_ignoring_ascii_case(*key, "home")) return service_step({{"action", "home"}}, {{"key", *key}});
  // `parse_hid_key` returns a usage without shift, and `modifiers` is 0, so `A` and `a` press the
  // same key. `Enter` gives 40.
  auto code = parse_hid_key(*key);
  if (!code) return std::move(code).error();
  return service_step({{"action", "key"}, {"keyCode", *code}, {"modifiers", 0}}, {{"key", *key}});
}

error::AppResult<MaestroCommandPlan> erase_text(const YamlValue& args) {
  static constexpr std::string_view own[] = {"charactersToErase", "label"};
  if (auto keys = check_keys("eraseText", args, own, false); !keys) return std::move(keys).error();
  const std::uint64_t count = yaml_u64_or_field(args).value_or(64);
  // The limit is tested before the list below is built, because that list takes one entry per
  // character.
  if (count > kMaxEraseCharacters)
    return AppError::bad_request(fmt::format("eraseText cannot erase more than {} characters.", kMaxEraseCharacters));
  // Usage 42 is backspace, pressed once per character with 5 ms between presses: a count of 3
  // gives the codes 42, 42, 42. The count is 64 when the flow gives none.
  return service_step({{"action", "keySequence"}, {"keyCodes", std::vector<std::uint16_t>(count, 42)}, {"delayMs", 5}},
                            {{"charactersToErase", count}});
}

error::AppResult<MaestroCommandPlan> wait_step(const YamlValue& args, const char* command, const char* action) {
  // Serves both assertions, which differ only in name and action. With no keys of its own beyond
  // the selector's, a `timeout` is refused as not understood; the wait is fixed at 5000 ms.
  if (auto keys = check_keys(command, args, {}, true); !keys) return std::move(keys).error();
  auto selector = element_selector(command, args);
  if (!selector) return std::move(selector).error();
  return service_step({{"action", action}, {"selector", std::move(*selector)}, {"timeoutMs", 5000}}, nullptr);
}

error::AppResult<MaestroCommandPlan> take_screenshot(const YamlValue& args) {
  static constexpr std::string_view own[] = {"path", "name", "label"};
  if (auto keys = check_keys("takeScreenshot", args, own, false); !keys) return std::move(keys).error();
  // `path` is read before `name`, and a bare string counts as the path. `stem` below is a view
  // into `name`, so `name` must stay unchanged for as long as the view is used.
  auto name = yaml_string_or_field(args, "path");
  if (!name) name = yaml_string_or_field(args, "name");
  std::string_view stem = name ? std::string_view(*name) : std::string_view("screenshot");
  while (stem.ends_with(".png")) stem.remove_suffix(4);
  // The suffixes were stripped first, so `shots/home` and `shots/home.png` both give
  // `shots/home.png`.
  const std::filesystem::path file = fmt::format("{}.png", stem);
  // An absolute path would replace the artifacts directory when joined to it. A NUL would end the
  // name early once it is handed to the system as a C string.
  bool escapes = file.is_absolute() || file.has_root_path() || stem.find('\0') != std::string_view::npos;
  // Compared part by part, so a name like `a..b` passes, while `../x` is refused, and so is
  // `a/../b` although it would lead back inside.
  for (const auto& part : file)
    if (part == "..") escapes = true;
  if (escapes) return AppError::bad_request("takeScreenshot name must be a relative path inside the artifacts directory.");
  return MaestroCommandPlan{MaestroScreenshot{file}};
}

error::AppResult<MaestroCommandPlan> scroll_until_visible(const YamlValue& args) {
  static constexpr std::string_view own[] = {"element", "direction", "timeout", "label"};
  const YamlValue* element = yaml_field(args, "element");
  // With `element` the selector keys belong inside it.
  if (auto keys = check_keys("scrollUntilVisible", args, own, element == nullptr); !keys) return std::move(keys).error();
  // The last argument says that these are not the command's own arguments, so `optional` inside
  // `element` is refused; it belongs beside `element`.
  if (element)
    if (auto keys = check_keys("scrollUntilVisible", *element, {}, true, false); !keys) return std::move(keys).error();
  // Without `element` the arguments are themselves the selector. `maestro_selector` reads only the
  // fields it knows, so `direction` and `timeout` beside them do not disturb it.
  auto selector = element_selector("scrollUntilVisible", element ? *element : args);
  if (!selector) return std::move(selector).error();
  // Only the mapping's own field names a direction: a bare string is the selector alone.
  return service_step({{"action", "scrollUntilVisible"},
                             {"selector", std::move(*selector)},
                             {"direction", yaml_string_field(args, "direction").value_or("down")},
                             {"timeoutMs", yaml_u64_field(args, "timeout").value_or(10000)}},
                            nullptr);
}

}  // namespace

namespace {

//! The header's `env`: names to texts.
error::Result<Env> header_env(const YamlValue& header) {
  Env env;
  const YamlValue* field = yaml_field(header, "env");
  if (!field || field->is_null()) return env;
  if (!field->is_mapping()) return error::Error("The flow header's `env` must map names to values.");
  // Document order matters, because each value is filled from the names already stored. With
  // `BASE: a` first, `URL: ${BASE}/x` becomes `a/x`; in the opposite order `BASE` is reported as
  // not defined.
  for (const auto& [key, value] : field->entries) {
    auto text = env_text(value);
    if (!key.is_string() || !text)
      return error::Error(fmt::format("The flow header's `env` entry `{}` must be a name with a text value.",
                                      key.is_string() ? key.text : "?"));
    // A value may use the names above it; an expression is refused as it is in the commands.
    auto filled = fill_placeholders(*text, env);
    if (!filled)
      return error::Error(fmt::format("The flow header's `env` entry `{}`: {}", key.text, filled.error().message()));
    // A name given twice keeps its later value, though entries between the two were filled with
    // the earlier one.
    env.insert_or_assign(key.text, std::move(*filled));
  }
  return env;
}

//! The header's command list `key` (none when absent).
error::Result<std::vector<YamlValue>> header_commands(const YamlValue& header, std::string_view key) {
  // Only the outer shape is checked here. The commands are returned as a copy and are looked at
  // one by one in `plan_list`.
  const YamlValue* field = yaml_field(header, key);
  if (!field || field->is_null()) return std::vector<YamlValue>();
  if (!field->is_sequence()) return error::Error(fmt::format("The flow header's `{}` must be a command list.", key));
  return field->items;
}

error::Status fill_commands(std::vector<YamlValue>& commands, std::string_view list, const Env& env) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Commands are filled in place. Mapping keys are not touched, so a command written as a
    // mapping has the same name in the label before and after.
    if (auto filled = fill_all_placeholders(commands[i], env); !filled)
      return error::Error(fmt::format("{}: {}", step_label(list, i, commands[i]), filled.error().message()));
  }
  return {};
}

}  // namespace

error::Result<MaestroFlow> maestro_flow_from_text(std::string_view text, std::string_view path_text) {
  auto documents = parse_yaml_documents(text);
  if (!documents) return error::Error(documents.error()).context(fmt::format("parse Maestro flow {}", path_text));
  if (documents->empty()) return error::Error("Maestro flow is empty.");
  MaestroFlow flow;
  // The last document holds the commands, and the first is a header only when there are at least
  // two. A flow of one document therefore has an empty `env`, and a placeholder in it is refused
  // as not defined.
  YamlValue& commands = documents->back();
  Env env;
  if (documents->size() >= 2) {
    const YamlValue& header = documents->front();
    // `env` has to be read before the app id, because the id may contain placeholders.
    auto read_env = header_env(header);
    if (!read_env) return std::move(read_env).error();
    env = std::move(*read_env);
    flow.app_id = yaml_string_or_field(header, "appId");
    if (flow.app_id) {
      auto filled = fill_placeholders(*flow.app_id, env);
      if (!filled) return error::Error(fmt::format("The flow header's `appId`: {}", filled.error().message()));
      flow.app_id = std::move(*filled);
    }
    auto start = header_commands(header, "onFlowStart");
    if (!start) return std::move(start).error();
    auto complete = header_commands(header, "onFlowComplete");
    if (!complete) return std::move(complete).error();
    flow.on_flow_start = std::move(*start);
    flow.on_flow_complete = std::move(*complete);
  }
  if (commands.is_sequence()) {
    // A command list at the top is moved out of the parsed document. A list under `commands` is
    // reached through a const pointer and is copied.
    flow.commands = std::move(commands.items);
  } else if (const YamlValue* list = yaml_field(commands, "commands"); list && list->is_sequence()) {
    flow.commands = list->items;
  } else {
    return error::Error("Maestro flow must be a command list or contain `commands`.");
  }
  // The lists are filled in the order start, main, complete, so a flow with several mistakes
  // reports the earliest in that order. Any failure drops the whole flow.
  KELMORA_TRY(fill_commands(flow.on_flow_start, "onFlowStart", env));
  KELMORA_TRY(fill_commands(flow.commands, "", env));
  KELMORA_TRY(fill_commands(flow.on_flow_complete, "onFlowComplete", env));
  return flow;
}

namespace {

error::Result<std::vector<MaestroPlannedCommand>> plan_list(const std::vector<YamlValue>& commands, std::string_view list,
                                                            const std::optional<std::string>& app_id) {
  std::vector<MaestroPlannedCommand> planned;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const YamlValue& command = commands[i];
    auto fail = [&](std::string_view message) {
      return error::Error(fmt::format("{}: {}", step_label(list, i, command), message));
    };
    // Planning comes before `optional` is read: an optional command that cannot be planned still
    // fails the flow. The flag is only passed on in the plan.
    auto action = plan_maestro_command(command, app_id);
    if (!action) return fail(action.error().message());
    bool optional = false;
    if (command.is_mapping() && !command.entries.empty()) {
      // A successful plan guarantees exactly one entry in a mapping, so the front entry holds the
      // arguments. A command written as a bare string has no place for the flag and is not
      // optional.
      auto flag = bool_key(command.entries.front().second, "optional");
      if (!flag) return fail(flag.error().message());
      optional = flag->value_or(false);
    }
    planned.push_back({maestro_command_name(command), std::move(*action), optional});
  }
  return planned;
}

}  // namespace

// The three lists are planned completely before a plan is returned, so a mistake in the last
// command of `onFlowComplete` leaves the caller with an error and no partial plan.
error::Result<MaestroFlowPlan> plan_maestro_flow(const MaestroFlow& flow) {
  MaestroFlowPlan plan;
  auto start = plan_list(flow.on_flow_start, "onFlowStart", flow.app_id);
  if (!start) return std::move(start).error();
  auto commands = plan_list(flow.commands, "", flow.app_id);
  if (!commands) return std::move(commands).error();
  auto complete = plan_list(flow.on_flow_complete, "onFlowComplete", flow.app_id);
  if (!complete) return std::move(complete).error();
  plan.on_flow_start = std::move(*start);
  plan.commands = std::move(*commands);
  plan.on_flow_complete = std::move(*complete);
  return plan;
}

namespace {

//! What a file that is not a regular one is, for the refusal.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

//! The whole text of a regular file of at most `kMaxFlowFileBytes`. Opened without blocking, so a
//! FIFO is refused rather than waited on.
error::Result<std::string> read_flow_file(const std::filesystem::path& path) {
  // `O_NOCTTY` keeps a terminal device from becoming the controlling terminal merely by being
  // opened, and `O_CLOEXEC` keeps the descriptor out of programs started meanwhile.
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return error::system_error(errno);
  struct stat st {};
  // The open descriptor is examined and not the path, so the checks apply to the same file that is
  // read below, even if the path is replaced in between.
  if (::fstat(file.get(), &st) != 0) return error::system_error(errno);
  if (!S_ISREG(st.st_mode)) return error::Error(fmt::format("{}, not a regular file", file_kind(st.st_mode)));
  const auto too_large = [] {
    return error::Error(fmt::format("the flow file is larger than {} bytes", kMaxFlowFileBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFlowFileBytes) return too_large();
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is no failure, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::system_error(errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFlowFileBytes) return too_large();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

error::Result<MaestroFlow> read_maestro_flow(const std::filesystem::path& path) {
  const std::string label = path.string();
  auto read = read_flow_file(path);
  if (!read) return std::move(read).error().context(fmt::format("read Maestro flow {}", label));
  const std::string& text = *read;
  // Checked before parsing, so badly encoded bytes are reported as a problem with reading the file
  // and not as a YAML error.
  if (!text::is_valid_utf8(text))
    return error::Error("stream did not contain valid UTF-8").context(fmt::format("read Maestro flow {}", label));
  return maestro_flow_from_text(text, label);
}

// A given directory is used as it is. Otherwise `flows/login.yaml` leads to
// `kelmora-artifacts/login`, and a flow whose stem is empty or not valid UTF-8 gets
// `maestro-flow`. Nothing is created here.
std::filesystem::path maestro_artifacts_dir(const std::filesystem::path& flow,
                                            const std::optional<std::filesystem::path>& artifacts_dir) {
  if (artifacts_dir) return *artifacts_dir;
  const std::string stem = flow.stem().string();
  const bool usable = !stem.empty() && text::is_valid_utf8(stem);
  return std::filesystem::path("kelmora-artifacts") / (usable ? stem : std::string("maestro-flow"));
}

error::Status create_maestro_artifacts_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::Error(ec.message());
  // A directory that already exists is no error for `create_directories`. This test makes sure
  // that what stands at the path really is a directory before success is reported.
  if (!std::filesystem::is_directory(dir, ec)) return error::Error(std::make_error_code(std::errc::not_a_directory).message());
  return {};
}

// Used for labels as well as for the plan, so it gives "unknown" where there is no name instead of
// failing. `step_label` can thus describe a command that `plan_maestro_command` has just refused.
std::string maestro_command_name(const YamlValue& command) {
  if (command.is_string()) return command.text;
  if (command.is_mapping() && !command.entries.empty() && command.entries.front().first.is_string())
    return command.entries.front().first.text;
  return "unknown";
}

error::AppResult<json> maestro_selector(const YamlValue& value) {
  // Flows mean what is on the screen, and of elements nested inside each other the innermost.
  if (value.is_string())
    return json{{"shownText", flow_text_pattern(value.text, false)}, {"regex", true}, {"onScreen", true}, {"innermost", true}};
  if (!value.is_mapping()) return AppError::bad_request("Selector must be a string or mapping.");
  const auto text = yaml_string_field(value, "text");
  const auto regex_flag = yaml_bool_field(value, "regex");
  auto id = yaml_string_field(value, "id");
  auto label = yaml_string_field(value, "label");
  auto field_value = yaml_string_field(value, "value");
  auto type = yaml_string_field(value, "type");
  // The text is always a pattern; with `regex: false` the other texts become exact patterns.
  const bool literal = regex_flag == false;
  // A `text` puts the whole selector in regex mode, so an id that the flow meant literally has to
  // be escaped: `com.app.ok` becomes `^com\.app\.ok$`. With `regex: true` the id is left as a
  // pattern, and without `text` it stays plain.
  if (id && text && !regex_flag) id = exact_pattern(*id);
  // `regex` still goes out as true here, because `shownText` is a pattern even for a literal text.
  // The id is not escaped twice: the line above needs the flag absent, this one needs it false.
  if (text && literal) {
    for (auto* plain : {&id, &label, &field_value, &type})
      if (*plain) **plain = exact_pattern(**plain);
  }
  const auto index = yaml_u64_field(value, "index");
  // Every member is written, with null for what the flow left out. The text travels as
  // `shownText`, and `text` stays null.
  return json{{"text", nullptr},
              {"shownText", text ? json(flow_text_pattern(*text, literal)) : json(nullptr)},
              {"regex", text ? true : regex_flag.value_or(false)},
              {"id", optional_json(id)},
              {"label", optional_json(label)},
              {"value", optional_json(field_value)},
              {"elementType", optional_json(type)},
              {"index", index ? json(*index) : json(nullptr)},
              {"enabled", optional_json(yaml_bool_field(value, "enabled"))},
              {"checked", optional_json(yaml_bool_field(value, "checked"))},
              {"focused", optional_json(yaml_bool_field(value, "focused"))},
              {"selected", optional_json(yaml_bool_field(value, "selected"))},
              {"onScreen", true},
              {"innermost", true}};
}

namespace {

error::AppResult<MaestroCommandPlan> launch_app(const YamlValue& args, const std::optional<std::string>& app_id) {
  static constexpr std::string_view own[] = {"appId", "bundleId", "stopApp", "clearState", "clearKeychain", "label"};
  if (auto keys = check_keys("launchApp", args, own, false); !keys) return std::move(keys).error();
  // `clearKeychain: false` asks for nothing.
  auto keychain = bool_key(args, "clearKeychain");
  if (!keychain) return std::move(keychain).error();
  // Asking for it with true is refused here. `check_keys` lets the key through by name only, since
  // it does not look at values.
  if (keychain->value_or(false))
    return AppError::bad_request("`launchApp` cannot honour `clearKeychain` (this launch option is not supported).");
  // The command's own `appId` comes first, then its `bundleId`, and the header's id last, so a
  // bare `launchApp` starts the app that the flow is about.
  auto id = yaml_string_or_field(args, "appId");
  if (!id) id = yaml_string_or_field(args, "bundleId");
  if (!id) id = app_id;
  if (!id) return AppError::bad_request("launchApp requires `appId` or `bundleId`.");
  auto stop = bool_key(args, "stopApp");
  if (!stop) return std::move(stop).error();
  auto clear = bool_key(args, "clearState");
  if (!clear) return std::move(clear).error();
  // A launch starts the app afresh: a running instance is stopped first unless `stopApp: false`.
  json step = {{"action", "launch"}, {"bundleId", *id}, {"stopApp", stop->value_or(true)}};
  // Sent only when asked for, so an ordinary launch step does not mention it.
  if (clear->value_or(false)) step["clearState"] = true;
  return service_step(std::move(step), {{"bundleId", *id}});
}

}  // namespace

error::AppResult<MaestroCommandPlan> plan_maestro_command(const YamlValue& command, const std::optional<std::string>& app_id) {
  // Stands in as the arguments of a command written as a bare word. `- swipe` then swipes up, `-
  // eraseText` erases 64 characters, and `- tapOn` is refused for want of a selector. It is
  // static, so the pointer to it stays valid.
  static const YamlValue kNull;
  std::string name;
  const YamlValue* args = &kNull;
  if (command.is_string()) {
    name = command.text;
  } else if (command.is_mapping()) {
    // This also refuses an empty mapping, which makes the `front()` calls below valid. Two names
    // in one list item usually mean a wrongly indented argument.
    if (command.entries.size() != 1) return AppError::bad_request("Maestro command must contain exactly one action.");
    if (!command.entries.front().first.is_string()) return AppError::bad_request("Maestro command name must be a string.");
    name = command.entries.front().first.text;
    args = &command.entries.front().second;
  } else {
    return AppError::bad_request("Maestro command must be a string or mapping.");
  }
  const YamlValue& a = *args;
  if (name == "tapOn") return tap_on(a);
  if (name == "swipe") return swipe(a);
  if (name == "openLink") {
    static constexpr std::string_view own[] = {"link", "url", "label"};
    if (auto keys = check_keys("openLink", a, own, false); !keys) return std::move(keys).error();
    // A bare string counts as the link; in a mapping `link` is read before `url`.
    auto url = yaml_string_or_field(a, "link");
    if (!url) url = yaml_string_or_field(a, "url");
    if (!url) return AppError::bad_request("openLink requires a URL.");
    return service_step({{"action", "openUrl"}, {"url", *url}}, {{"url", *url}});
  }
  if (name == "pressKey") return press_key(a);
  if (name == "launchApp") return launch_app(a, app_id);
  if (name == "inputText") {
    // `redact` only hides the text in logs, which this runner does not write.
    static constexpr std::string_view own[] = {"text", "label", "redact"};
    if (auto keys = check_keys("inputText", a, own, false); !keys) return std::move(keys).error();
    auto text = yaml_string_or_field(a, "text");
    if (!text) return AppError::bad_request("inputText requires text.");
    return service_step({{"action", "type"}, {"text", *text}}, nullptr);
  }
  if (name == "eraseText") return erase_text(a);
  if (name == "assertVisible") return wait_step(a, "assertVisible", "assert");
  if (name == "assertNotVisible") return wait_step(a, "assertNotVisible", "assertNot");
  if (name == "takeScreenshot") return take_screenshot(a);
  if (name == "scrollUntilVisible") return scroll_until_visible(a);
  if (name == "waitForAnimationToEnd" || name == "waitForAnimationToEnd:") {
    static constexpr std::string_view own[] = {"timeout", "label"};
    if (auto keys = check_keys(name, a, own, false); !keys) return std::move(keys).error();
    // Takes a bare number or the field `timeout`, with 1000 ms when neither is given. The command
    // becomes a fixed pause of at most 10 seconds, so 30000 is shortened to 10000 and not refused.
    auto ms = a.non_negative_integer();
    if (!ms) ms = yaml_u64_field(a, "timeout");
    return MaestroCommandPlan{MaestroPause{std::min<std::uint64_t>(ms.value_or(1000), 10000)}};
  }
  return AppError::bad_request(fmt::format("Unsupported Maestro command `{}` in this compatibility runner.", name));
}

}  // namespace kelmora::batch
