#include "batch/maestro_flow.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "batch/batch_lines.hpp"
#include "batch/key_parsers.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::cli {
namespace {

using error::AppError;
using nlohmann::json;

constexpr std::string_view kRegexSpecials = "#$&()*+-.?[\\]^{|}~";

std::string exact_pattern(std::string_view text) {
  std::string out = "^";
  for (char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

void fill_launch_app(std::vector<YamlValue>& commands, const std::string& app_id) {
  for (auto& command : commands) {
    if (command.is_string() && command.text == "launchApp") {
      YamlValue filled;
      filled.kind = YamlValue::Kind::Mapping;
      filled.entries.emplace_back(YamlValue::string("launchApp"), YamlValue::string(app_id));
      command = std::move(filled);
      continue;
    }
    if (!command.is_mapping()) continue;
    for (auto& [key, value] : command.entries) {
      if (!key.is_string() || key.text != "launchApp") continue;
      if (value.is_null() || (value.is_mapping() && value.entries.empty())) value = YamlValue::string(app_id);
      break;
    }
  }
}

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
  if (!number || !std::isfinite(*number)) return AppError::bad_request("invalid float literal");
  return Coordinate{percent ? *number / 100.0 : *number, percent};
}

struct Point {
  double x, y;
  bool normalized;  //!< both parts in percent; false when both are pixels
};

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
  if (auto point = yaml_string_field(args, "point")) {
    auto p = read_point(*point, "point");
    if (!p) return std::move(p).error();
    return service_step({{"action", "tap"}, {"x", p->x}, {"y", p->y}, {"normalized", p->normalized}}, nullptr);
  }
  auto selector = maestro_selector(args);
  if (!selector) return std::move(selector).error();
  return service_step({{"action", "tap"},
                             {"selector", std::move(*selector)},
                             {"waitTimeoutMs", yaml_u64_field(args, "timeout").value_or(5000)}},
                            nullptr);
}

error::AppResult<MaestroCommandPlan> swipe(const YamlValue& args) {
  auto direction = yaml_string_or_field(args, "direction");
  const bool has_start = yaml_field(args, "start") != nullptr, has_end = yaml_field(args, "end") != nullptr;
  if (!direction && (has_start || has_end)) {
    auto start_text = yaml_string_field(args, "start"), end_text = yaml_string_field(args, "end");
    if (!start_text || !end_text) return AppError::bad_request("swipe requires both `start` and `end` as `x,y` texts.");
    auto start = read_point(*start_text, "start");
    if (!start) return std::move(start).error();
    auto end = read_point(*end_text, "end");
    if (!end) return std::move(end).error();
    if (!start->normalized || !end->normalized)
      return AppError::bad_request("swipe `start` and `end` must be percentages of the screen, for example `90%, 50%`.");
    json step = {{"action", "swipe"}, {"startX", start->x}, {"startY", start->y}, {"endX", end->x}, {"endY", end->y}};
    if (auto duration = yaml_u64_field(args, "duration")) step["durationMs"] = *duration;
    return service_step(std::move(step), {{"start", *start_text}, {"end", *end_text}});
  }
  const std::string written = direction.value_or("up");
  // The named direction is the finger's: up moves it upwards, which scrolls the content down.
  const std::string word = text::ascii_lower(written);
  const char* preset = word == "up" ? "scroll-down"
                       : word == "down" ? "scroll-up"
                       : word == "left" ? "scroll-right"
                       : word == "right" ? "scroll-left"
                                         : nullptr;
  if (!preset) return AppError::bad_request(fmt::format("Unsupported Maestro swipe direction `{}`.", written));
  return service_step({{"action", "gesture"}, {"preset", preset}}, {{"direction", written}});
}

error::AppResult<MaestroCommandPlan> press_key(const YamlValue& args) {
  auto key = yaml_string_or_field(args, "key");
  if (!key) return AppError::bad_request("pressKey requires a key.");
  // The format's Home key is the device's home button, not the keyboard's Home key.
  if (text::equals_ignoring_ascii_case(*key, "home")) return service_step({{"action", "home"}}, {{"key", *key}});
  auto code = parse_hid_key(*key);
  if (!code) return std::move(code).error();
  return service_step({{"action", "key"}, {"keyCode", *code}, {"modifiers", 0}}, {{"key", *key}});
}

error::AppResult<MaestroCommandPlan> erase_text(const YamlValue& args) {
  const std::uint64_t count = yaml_u64_or_field(args).value_or(64);
  if (count > kMaxEraseCharacters)
    return AppError::bad_request(fmt::format("eraseText cannot erase more than {} characters.", kMaxEraseCharacters));
  return service_step({{"action", "keySequence"}, {"keyCodes", std::vector<std::uint16_t>(count, 42)}, {"delayMs", 5}},
                            {{"charactersToErase", count}});
}

error::AppResult<MaestroCommandPlan> wait_step(const YamlValue& args, const char* action) {
  auto selector = maestro_selector(args);
  if (!selector) return std::move(selector).error();
  return service_step({{"action", action}, {"selector", std::move(*selector)}, {"timeoutMs", 5000}}, nullptr);
}

error::AppResult<MaestroCommandPlan> take_screenshot(const YamlValue& args) {
  auto name = yaml_string_or_field(args, "path");
  if (!name) name = yaml_string_or_field(args, "name");
  std::string_view stem = name ? std::string_view(*name) : std::string_view("screenshot");
  while (stem.ends_with(".png")) stem.remove_suffix(4);
  const std::filesystem::path file = fmt::format("{}.png", stem);
  bool escapes = file.is_absolute() || file.has_root_path() || stem.find('\0') != std::string_view::npos;
  for (const auto& part : file)
    if (part == "..") escapes = true;
  if (escapes) return AppError::bad_request("takeScreenshot name must be a relative path inside the artifacts directory.");
  return MaestroCommandPlan{MaestroScreenshot{file}};
}

error::AppResult<MaestroCommandPlan> scroll_until_visible(const YamlValue& args) {
  const YamlValue* element = yaml_field(args, "element");
  auto selector = maestro_selector(element ? *element : args);
  if (!selector) return std::move(selector).error();
  // Only the mapping's own field names a direction: a bare string is the selector alone.
  return service_step({{"action", "scrollUntilVisible"},
                             {"selector", std::move(*selector)},
                             {"direction", yaml_string_field(args, "direction").value_or("down")},
                             {"timeoutMs", yaml_u64_field(args, "timeout").value_or(10000)}},
                            nullptr);
}

}  // namespace

error::Result<MaestroFlow> maestro_flow_from_text(std::string_view text, std::string_view path_text) {
  auto documents = parse_yaml_documents(text);
  if (!documents) return error::Error(documents.error()).context(fmt::format("parse Maestro flow {}", path_text));
  if (documents->empty()) return error::Error("Maestro flow is empty.");
  MaestroFlow flow;
  YamlValue& commands = documents->back();
  if (documents->size() >= 2) flow.app_id = yaml_string_or_field(documents->front(), "appId");
  if (commands.is_sequence()) {
    if (flow.app_id) fill_launch_app(commands.items, *flow.app_id);
    flow.commands = std::move(commands.items);
    return flow;
  }
  if (const YamlValue* list = yaml_field(commands, "commands"); list && list->is_sequence()) {
    flow.commands = list->items;
    return flow;
  }
  return error::Error("Maestro flow must be a command list or contain `commands`.");
}

error::Result<MaestroFlow> read_maestro_flow(const std::filesystem::path& path) {
  const std::string label = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return error::system_error(errno).context(fmt::format("read Maestro flow {}", label));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return error::Error("read failed").context(fmt::format("read Maestro flow {}", label));
  if (!text::is_valid_utf8(text))
    return error::Error("stream did not contain valid UTF-8").context(fmt::format("read Maestro flow {}", label));
  return maestro_flow_from_text(text, label);
}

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
  if (!std::filesystem::is_directory(dir, ec)) return error::Error(std::make_error_code(std::errc::not_a_directory).message());
  return {};
}

std::string maestro_command_name(const YamlValue& command) {
  if (command.is_string()) return command.text;
  if (command.is_mapping() && !command.entries.empty() && command.entries.front().first.is_string())
    return command.entries.front().first.text;
  return "unknown";
}

error::AppResult<json> maestro_selector(const YamlValue& value) {
  if (value.is_string()) return json{{"text", value.text}, {"regex", true}};
  if (!value.is_mapping()) return AppError::bad_request("Selector must be a string or mapping.");
  const auto text = yaml_string_field(value, "text");
  const auto regex_flag = yaml_bool_field(value, "regex");
  auto id = yaml_string_field(value, "id");
  if (id && !regex_flag && text) id = exact_pattern(*id);
  const auto index = yaml_u64_field(value, "index");
  return json{{"text", optional_json(text)},
              {"regex", regex_flag.value_or(text.has_value())},
              {"id", optional_json(id)},
              {"label", optional_json(yaml_string_field(value, "label"))},
              {"value", optional_json(yaml_string_field(value, "value"))},
              {"elementType", optional_json(yaml_string_field(value, "type"))},
              {"index", index ? json(*index) : json(nullptr)},
              {"enabled", optional_json(yaml_bool_field(value, "enabled"))},
              {"checked", optional_json(yaml_bool_field(value, "checked"))},
              {"focused", optional_json(yaml_bool_field(value, "focused"))},
              {"selected", optional_json(yaml_bool_field(value, "selected"))}};
}

error::AppResult<MaestroCommandPlan> plan_maestro_command(const YamlValue& command) {
  static const YamlValue kNull;
  std::string name;
  const YamlValue* args = &kNull;
  if (command.is_string()) {
    name = command.text;
  } else if (command.is_mapping()) {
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
    auto url = yaml_string_or_field(a, "link");
    if (!url) url = yaml_string_or_field(a, "url");
    if (!url) return AppError::bad_request("openLink requires a URL.");
    return service_step({{"action", "openUrl"}, {"url", *url}}, {{"url", *url}});
  }
  if (name == "pressKey") return press_key(a);
  if (name == "launchApp") {
    auto id = yaml_string_or_field(a, "appId");
    if (!id) id = yaml_string_or_field(a, "bundleId");
    if (!id) return AppError::bad_request("launchApp requires `appId` or `bundleId`.");
    return service_step({{"action", "launch"}, {"bundleId", *id}}, {{"bundleId", *id}});
  }
  if (name == "inputText") {
    auto text = yaml_string_or_field(a, "text");
    if (!text) return AppError::bad_request("inputText requires text.");
    return service_step({{"action", "type"}, {"text", *text}}, nullptr);
  }
  if (name == "eraseText") return erase_text(a);
  if (name == "assertVisible") return wait_step(a, "assert");
  if (name == "assertNotVisible") return wait_step(a, "assertNot");
  if (name == "takeScreenshot") return take_screenshot(a);
  if (name == "scrollUntilVisible") return scroll_until_visible(a);
  if (name == "waitForAnimationToEnd" || name == "waitForAnimationToEnd:") {
    auto ms = a.non_negative_integer();
    if (!ms) ms = yaml_u64_field(a, "timeout");
    return MaestroCommandPlan{MaestroPause{std::min<std::uint64_t>(ms.value_or(1000), 10000)}};
  }
  return AppError::bad_request(fmt::format("Unsupported Maestro command `{}` in this compatibility runner.", name));
}

}  // namespace kelmora::cli
