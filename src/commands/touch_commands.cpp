/*
 * Runs the one-finger commands by choosing between a running service and the simulator bridge in
 * this process. Each command resolves its device first, then a service URL that may be absent, and
 * that optional decides the route; `back` alone has no in-process route. Touch and swipe use the
 * service only for normalized points, while tap uses it whenever there is a URL. In-process input
 * is followed by a notice to the services that input changed. Tap arguments are sorted beforehand
 * into a point, an element index, a label or selector fields.
 */
#include "commands/touch_commands.hpp"

#include <cmath>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/batch_lines.hpp"
#include "control/scroll_input.hpp"
#include "commands/accessibility_commands.hpp"
#include "commands/command_target.hpp"
#include "commands/device_input.hpp"
#include "commands/in_process_native.hpp"
#include "commands/positional_args.hpp"
#include "commands/service_url.hpp"
#include "commands/tap_target.hpp"
#include "commands/touch_input.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/decimal.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// A missing coordinate is sent as an explicit null, so the key is present in the body either way.
Json coordinate_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// A word that parses to infinity or NaN counts as no number, so the tap parser treats it as label
// text.
std::optional<double> finite_number(const std::string& text) {
  auto number = batch::parse_f64_value(text);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// "@e" and a count N >= 1: element N - 1.
std::optional<std::size_t> element_reference(std::string_view text) {
  // "@e3" gives 2. "@e0" gives none, because numbering starts at 1, and the caller then takes the
  // word as a label.
  if (!text.starts_with("@e")) return std::nullopt;
  const auto count = text::parse_decimal<std::uint64_t>(text.substr(2));
  if (!count.ok() || count.value == 0) return std::nullopt;
  return static_cast<std::size_t>(count.value - 1);
}

// Tries the service for a normalized point, then the tvOS remote keys, then a real touch in this
// process. `down` and `up` override `phase`, which is used only when neither is set.
error::Status run_touch(const cli::Cli& cli, const cli::commands::Touch& command) {
  auto split = parse_optional_udid_f64_args("touch", command.args, 2);
  if (!split) return std::move(split).error();
  const double x = split->second[0], y = split->second[1];
  auto device = resolve_cli_device_udid(split->first, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  // Refused before a service URL is looked up, so nothing is contacted for a point that cannot be
  // used.
  if (service_client::is_android_device_id(*device) && !command.normalized)
    return error::Error("Android touch coordinates require --normalized.");
  auto url = command_service_url_for_udid(*device, cli.server_url, explicit_service_url(cli.server_url));
  if (!url) return std::move(url).error();
  const std::string& udid = *device;
  // A point that is not normalized goes on to the in-process route even when a service URL was
  // found.
  if (command.normalized && *url) {
    if (command.down) {
      // Press and release travel in one request, with the hold carried as the delay after "began".
      // With `down` alone there is nothing to wait for, so that delay is 0.
      Json events = Json::array({service_touch_event("began", command.up ? command.delay_ms : 0, x, y)});
      if (command.up) events.push_back(service_touch_event("ended", 0, x, y));
      KELMORA_TRY_CONTEXT(service_touch_sequence(**url, udid, std::move(events)), "touch " + udid);
    } else if (command.up) {
      KELMORA_TRY_CONTEXT(service_touch_sequence(**url, udid, Json::array({service_touch_event("ended", 0, x, y)})),
                          "touch " + udid);
    } else {
      KELMORA_TRY_CONTEXT(service_touch(**url, udid, x, y, command.phase), "touch " + udid);
    }
    return acknowledge("touch", udid);
  }
  const auto bridge = in_process_bridge();
  // A touch that ends attaches an input bridge on either road (a tvOS one sends Enter), so for
  // a point in 0..1 the attach, with its HID warm-up, starts beside the platform look-up.
  std::future<error::AppResult<native::bridge::NativeInputSession>> attached;
  // A point that does not resolve starts no attach. `bridge` and `udid` are captured by reference
  // and declared before `attached`, so on an early return the future's destructor waits for the
  // task while both still exist.
  if (command.up && command.normalized && resolve_touch_point(udid, true, x, y).ok())
    attached = std::async(std::launch::async, [&bridge, &udid] { return bridge.create_input_session(udid); });
  if (api::routes::bridge_simulator_is_tvos(udid)) {
    // Reuses the session already being attached for the release; a second one would repeat the
    // warm-up. `get` may be called once, and this branch returns before the other call can be
    // reached.
    if (attached.valid()) {
      auto session = attached.get();
      if (!session.ok()) return cli_error(session.error());
      KELMORA_TRY(native_status(perform_tvos_release_with_input(*session)));
    } else {
      KELMORA_TRY(native_status(perform_tvos_touch_command(bridge, udid, command.phase, command.down, command.up)));
    }
    tell_services_input_changed(cli.server_url, udid);
    return acknowledge("touch", udid);
  }
  // Resolved again here to obtain the pixels or fractions to send, and to report the error that
  // the earlier check only used to skip the attach.
  auto point = resolve_touch_point(udid, command.normalized, x, y);
  if (!point.ok()) return cli_error(point.error());
  const auto [px, py] = *point;
  std::optional<std::vector<std::string>> listeners;
  // A lone phase goes straight through the bridge; the flags need a session, because press and
  // release must share one.
  if (!command.down && !command.up) {
    KELMORA_TRY(native_status(bridge.send_touch(udid, command.phase, px, py)));
  } else {
    // The services to tell are found while the input bridge warms up.
    if (attached.valid()) listeners = input_change_listeners(cli.server_url);
    // Waits for the background attach when there is one, otherwise opens a session now, as for
    // `down` alone or a point that is not normalized.
    auto session = attached.valid() ? attached.get() : bridge.create_input_session(udid);
    if (!session.ok()) return cli_error(session.error());
    if (command.down) KELMORA_TRY(native_status(session->send_touch("began", px, py)));
    if (command.up) {
      // The hold applies only between a press and a release of this same command; `up` alone
      // releases at once.
      if (command.down) sleep_ms(command.delay_ms);
      KELMORA_TRY(native_status(session->send_touch("ended", px, py)));
    }
  }
  // The notice goes out after the input has succeeded. If the listeners were not gathered during
  // the attach, they are looked up here.
  tell_input_changed(listeners ? *listeners : input_change_listeners(cli.server_url), udid);
  return acknowledge("touch", udid);
}

// Three routes follow from the parsed target: a direct service tap for a known normalized point, a
// service tap with a selector body for the rest, and an in-process tap when there is no service
// URL.
error::Status run_tap(const cli::Cli& cli, const cli::commands::Tap& command) {
  auto target = parse_tap_command_args(command.args, command.id, command.label, command.value, command.element_type);
  if (!target) return std::move(target).error();
  auto device = resolve_cli_device_udid(target->udid, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  const std::string& udid = *device;
  const cli::SelectorArgs expect{command.expect_id, command.expect_label, command.expect_value,
                            command.expect_element_type, command.expect_index};
  cli::SelectorArgs selector{target->id, target->label, target->value, target->element_type, target->element_index};
  const bool has_expectation = expect.given();
  // The element index is left out because, with a service, a reference is turned into a point
  // below and then qualifies for the direct tap.
  const bool has_selector_text = target->id || target->label || target->value || target->element_type;
  // A plain point with its device named in place may stay in this process; anything else needs
  // the service.
  std::optional<std::string> service;
  // All four conditions are needed: a plain `tap 0.5 0.5` without a positional device id still
  // looks for a service, and so does a point with an expectation to check.
  if (!has_expectation && !has_selector_text && !target->element_index && target->udid) {
    service = explicit_service_url(cli.server_url);
  } else {
    auto found = command_service_url(cli.server_url);
    if (!found) return std::move(found).error();
    service = std::move(*found);
  }
  auto url = command_service_url_for_udid(udid, cli.server_url, service);
  if (!url) return std::move(url).error();

  // A reference names an element of the tree the outlines number: its centre is tapped.
  bool normalized = command.normalized;
  // The stored index is 0-based and the look-up takes the number as typed, so "@e3" is held as 2
  // and passed as 3. Clearing the index afterwards keeps the point as the only target in the
  // request.
  if (*url && target->element_index) {
    auto point = referenced_element_point(**url, udid, *target->element_index + 1);
    if (!point) return std::move(point).error();
    target->x = point->first;
    target->y = point->second;
    normalized = true;
    selector.index.reset();
  }

  Json result = {{"action", "tap"}, {"ok", true}, {"udid", udid}};
  // Only a point that needs no search and no check afterwards fits this short request; `x` stands
  // for both coordinates, since they are set together.
  if (*url && target->x && normalized && !has_selector_text && !has_expectation) {
    sleep_ms(command.pre_delay_ms);
    KELMORA_TRY_CONTEXT(service_tap(**url, udid, command.duration_ms, *target->x, *target->y), "tap " + udid);
    sleep_ms(command.post_delay_ms);
  } else if (*url) {
    // Carries selector and point together, with null for absent coordinates, so a point that is
    // not normalized also travels this way.
    Json body = {{"durationMs", command.duration_ms},
                 {"normalized", normalized},
                 {"pollMs", command.poll_interval_ms},
                 {"selector", cli::SelectorArgs::to_json(selector)},
                 {"waitTimeoutMs", command.wait_timeout_ms},
                 {"x", coordinate_json(target->x)},
                 {"y", coordinate_json(target->y)}};
    // The expectation shares the tap's poll interval but has its own timeout, separate from the
    // wait for the element to tap.
    if (has_expectation)
      body["expect"] = {{"includeHidden", command.expect_include_hidden},
                        {"maxDepth", command.expect_max_depth},
                        {"pollMs", command.poll_interval_ms},
                        {"selector", cli::SelectorArgs::to_json(expect)},
                        {"source", "native-ax"},
                        {"timeoutMs", command.expect_timeout_ms}};
    sleep_ms(command.pre_delay_ms);
    auto answer = service_tap_element(**url, udid, std::move(body));
    if (!answer) return std::move(answer).error();
    // Only the expectation is copied into the printed result; the rest of the service's answer is
    // dropped.
    if (answer->is_object() && answer->contains("expectation")) result["expectation"] = (*answer)["expectation"];
    sleep_ms(command.post_delay_ms);
  } else {
    const TapTargetRequest request{target->x,
                                   target->y,
                                   selector,
                                   command.wait_timeout_ms,
                                   command.poll_interval_ms,
                                   command.normalized};
    // Resolved before the pre-delay, so a missing element or a bad point fails without that pause,
    // and the point tapped is the one found before it.
    auto touch = resolve_tap_target(udid, request);
    if (!touch.ok()) return cli_error(touch.error());
    const auto bridge = in_process_bridge();
    sleep_ms(command.pre_delay_ms);
    // An Apple TV gets key 40, the code touch_input.cpp calls kEnter, whatever the point.
    // Otherwise the session opened by the selector search is reused, and a plain point lets
    // perform_tap open its own.
    if (api::routes::bridge_simulator_is_tvos(udid))
      KELMORA_TRY(native_status(bridge.send_key(udid, 40, 0)));
    else if (touch->session)
      KELMORA_TRY(native_status(perform_tap_with_input(*touch->session, command.duration_ms, touch->x, touch->y)));
    else
      KELMORA_TRY(native_status(perform_tap(bridge, udid, command.duration_ms, touch->x, touch->y)));
    tell_services_input_changed(cli.server_url, udid);
    sleep_ms(command.post_delay_ms);
  }
  // Reached on every successful route, so a failed tap prints no result object.
  service_client::println_json(result);
  return {};
}

// The four numbers are start x, start y, end x and end y. A normalized swipe goes to the service
// when there is one, and everything else is performed in this process.
error::Status run_swipe(const cli::Cli& cli, const cli::commands::Swipe& command) {
  auto split = parse_optional_udid_f64_args("swipe", command.args, 4);
  if (!split) return std::move(split).error();
  const auto& v = split->second;
  const TouchPoint start{v[0], v[1]}, end{v[2], v[3]};
  auto device = resolve_cli_device_udid(split->first, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  const bool android = service_client::is_android_device_id(*device);
  if (android && !command.normalized) return error::Error("Android swipe coordinates require --normalized.");
  auto url = command_service_url_for_udid(*device, cli.server_url, explicit_service_url(cli.server_url));
  if (!url) return std::move(url).error();
  const std::string& udid = *device;
  if (command.normalized && *url) {
    sleep_ms(command.pre_delay_ms);
    // Android receives one swipe action with its duration and steps, while other devices receive a
    // touch sequence whose intermediate points are computed here.
    if (android)
      KELMORA_TRY_CONTEXT(service_client::service_action_ok(**url, udid,
                                         {{"action", "swipe"},
                                          {"durationMs", command.duration_ms},
                                          {"endX", end.first},
                                          {"endY", end.second},
                                          {"startX", start.first},
                                          {"startY", start.second},
                                          {"steps", command.steps}},
                                         service_client::client_options_for(**url)),
                          "swipe on " + udid);
    else
      KELMORA_TRY_CONTEXT(service_swipe(**url, udid, start, end, command.duration_ms, command.steps),
                          "swipe on " + udid);
    sleep_ms(command.post_delay_ms);
    return acknowledge("swipe", udid);
  }
  // Both ends are resolved before the pre-delay and the first touch, so a bad end point cannot
  // leave a finger down halfway.
  auto from = resolve_touch_point(udid, command.normalized, start.first, start.second);
  if (!from.ok()) return cli_error(from.error());
  auto to = resolve_touch_point(udid, command.normalized, end.first, end.second);
  if (!to.ok()) return cli_error(to.error());
  sleep_ms(command.pre_delay_ms);
  KELMORA_TRY(native_status(perform_swipe(in_process_bridge(), udid, *from, *to, command.duration_ms, command.steps)));
  tell_services_input_changed(cli.server_url, udid);
  sleep_ms(command.post_delay_ms);
  return acknowledge("swipe", udid);
}

// The target always carries a service URL, so there is no fallback to this process. The timeout,
// the poll interval and the swipe fallback are passed on for the service to apply.
error::Status run_back(const cli::Cli& cli, const cli::commands::Back& command) {
  auto target = command_target(cli, command.udid);
  if (!target) return std::move(target).error();
  const nlohmann::json body = {{"action", "back"},
                               {"fallbackSwipe", command.fallback_swipe},
                               {"pollMs", command.poll_interval_ms},
                               {"timeoutMs", command.timeout_ms}};
  auto reply = service_client::service_action(target->service_url, target->udid, body, service_client::client_options_for(target->service_url));
  if (!reply) return std::move(reply).error();
  service_client::println_json(*reply);
  return {};
}

}  // namespace

// Selector options are handled first and exclude positional targets. Without them, an optional
// device id is taken off the front and the remaining words are read as a point, a reference or a
// label; no values at all give an empty result rather than an error.
error::Result<TapCommandArgs> parse_tap_command_args(const std::vector<std::string>& values,
                                                     const std::optional<std::string>& id,
                                                     const std::optional<std::string>& label,
                                                     const std::optional<std::string>& value,
                                                     const std::optional<std::string>& element_type) {
  std::vector<std::string> kept = normalized_positional_values(values);
  TapCommandArgs args;
  if (id || label || value || element_type) {
    if (kept.size() > 1) return error::Error("tap accepts at most one positional UDID when selector flags are used.");
    if (!kept.empty()) args.udid = std::move(kept.front());
    args.id = id;
    args.label = label;
    args.value = value;
    args.element_type = element_type;
    return args;
  }
  if (kept.empty()) return args;
  std::size_t first = 0;
  // A lone value is never taken as the device id here, even if it looks like one: it stays the
  // target. The post-increment takes the first value and makes the words start at the second.
  if (kept.size() >= 2 && (service_client::is_android_device_id(kept[0]) || service_client::is_udid_shaped(kept[0])))
    args.udid = kept[first++];
  const std::vector<std::string> words(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
  std::vector<std::optional<double>> numbers;
  bool any_number = false;
  for (const auto& word : words) {
    // Every word is tested before a choice is made, so one number among words can be told apart
    // from a plain label.
    numbers.push_back(finite_number(word));
    any_number = any_number || numbers.back().has_value();
  }
  // Both coordinates are stored together, which keeps the rule that x and y are present or absent
  // as a pair.
  if (words.size() == 2 && numbers[0] && numbers[1]) {
    args.x = numbers[0];
    args.y = numbers[1];
    return args;
  }
  if (words.size() == 1) {
    // `tap 100` ends here instead of searching for an element labelled "100"; such a label needs
    // the label option.
    if (any_number) return error::Error("tap requires both x and y coordinates.");
    if (auto index = element_reference(words[0])) args.element_index = index;
    else args.label = words[0];
    return args;
  }
  // Three numbers, or words mixed with a number such as `tap Page 2`, are refused, so a mistyped
  // point is not searched for as a label.
  if (any_number) return error::Error("tap coordinates must be provided as exactly two numeric values.");
  std::string joined;
  // Unquoted words form one label: `tap Sign In` gives "Sign In", with a single space between
  // words.
  for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
  args.label = std::move(joined);
  return args;
}

std::optional<error::Status> run_touch_command(const cli::Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // The branches must be `if constexpr`: the visitor is instantiated for each command type,
        // and a plain `if` would have to compile run_touch with all of them.
        if constexpr (std::is_same_v<C, cli::commands::Touch>)
          return run_touch(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Tap>)
          return run_tap(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Swipe>)
          return run_swipe(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Back>)
          return run_back(cli, command);
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands
