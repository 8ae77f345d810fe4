/*
 * Turns the listings of `avdmanager` and `sdkmanager` into JSON and creates an AVD from a checked
 * request. creation_options runs both tools in turn and hands their text to parse_device_profiles
 * and parse_system_images, which keep no state between calls. create_emulator goes the other way:
 * it checks the texts of the request, then looks the name up among the existing AVDs, and starts
 * `avdmanager` only when all of that passes.
 */
#include "android/creation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/bridge.hpp"
#include "android/sdk_tools.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

using error::AppError;
using nlohmann::json;

namespace {

json text_or_null(std::string_view text) { return text.empty() ? json(nullptr) : json(std::string(text)); }

// The id of an "id:" line's rest: between its first two double quotes, else the trimmed rest.
std::string profile_id(std::string_view rest) {
  // A rest such as ` 0 or "tv_1080p"` gives `tv_1080p`. Without a closing quote the whole trimmed
  // rest is the id, quote included.
  const std::size_t open = rest.find('"');
  if (open != std::string_view::npos) {
    const std::size_t close = rest.find('"', open + 1);
    if (close != std::string_view::npos) return std::string(rest.substr(open + 1, close - open - 1));
  }
  return trimmed(rest);
}

// Empty fields are kept so that positions hold: "a;;b" gives "a", "" and "b". Text without the
// separator comes back as one part, so the result is never empty and element 0 can be read
// unchecked. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

json android_device_type_value(std::string_view id, std::string_view name, std::string_view oem, std::string_view tag) {
  return {{"identifier", std::string(id)}, {"name", std::string(name)}, {"oem", text_or_null(oem)}, {"tag", text_or_null(tag)}};
}

json parse_device_profiles(std::string_view output) {
  json profiles = json::array();
  std::string id, name, oem, tag;
  auto clear = [&] { id.clear(), name.clear(), oem.clear(), tag.clear(); };
  // Does not clear the fields itself; each call below decides whether they may carry over.
  auto emit_if_complete = [&] {
    if (id.empty() || name.empty()) return false;
    profiles.push_back(android_device_type_value(id, name, oem, tag));
    return true;
  };
  for (std::string_view raw : output_lines(output)) {
    const std::string_view line = text::trim_unicode(raw);
    if (line.size() < 3) continue;
    if (line.starts_with("id:")) {
      // A new id closes the block before it, even with no dashed line between them. The clear is
      // unconditional, so a block that lacked a name cannot pass its OEM or tag on to the next
      // one.
      emit_if_complete();
      clear();
      id = profile_id(line.substr(3));
    } else if (line.starts_with("Name:")) {
      name = trimmed(line.substr(5));
    } else if (line.starts_with("OEM :")) {
      oem = trimmed(line.substr(5));
    } else if (line.starts_with("Tag :")) {
      tag = trimmed(line.substr(5));
    } else if (line.starts_with("----")) {
      // Clears only after a profile was added; a dashed line that comes before the name leaves the
      // id read so far in place.
      if (emit_if_complete()) clear();
    }
  }
  // No line follows the last block to close it. If a dashed line already did, the fields are empty
  // and nothing is added twice.
  emit_if_complete();
  return profiles;
}

json parse_system_images(std::string_view output) {
  constexpr std::string_view prefix = "system-images;";
  json images = json::array();
  for (std::string_view raw : output_lines(output)) {
    const std::string_view line = text::trim_unicode(raw);
    if (line.size() <= 13 || !line.starts_with(prefix)) continue;
    std::vector<std::string> columns;
    for (std::string_view column : split(line, '|')) columns.push_back(trimmed(column));
    const std::string& package = columns[0];
    // Rows are split at "|" into package, a second column that is not used, and description. A row
    // with fewer than three columns is described by its package id.
    const std::string description = columns.size() >= 3 ? columns[2] : package;

    const auto parts = split(package, ';');
    std::optional<std::uint32_t> api_level;
    // "android-" is 8 bytes, so "android-34" leaves "34" and gives level 34. A rest that is not a
    // decimal number leaves the level unset: `apiLevel` is then null and the label is plain
    // "Android".
    if (parts.size() > 1 && parts[1].size() > 8 && parts[1].starts_with("android-")) {
      const auto level = text::parse_decimal<std::uint32_t>(parts[1].substr(8));
      if (level.ok()) api_level = level.value;
    }
    const std::string tag(parts.size() > 2 ? parts[2] : std::string_view());
    const std::string abi(parts.size() > 3 ? parts[3] : std::string_view());
    const std::string api_label = api_level ? fmt::format("API {}", *api_level) : std::string("Android");
    // With level 34, the description "Google APIs" gives "Google APIs (API 34)". An empty third
    // column gives "API 34 google_apis x86_64" instead, trimmed because tag and abi can be empty.
    const std::string name = !description.empty() ? fmt::format("{} ({})", description, api_label)
                                                  : trimmed(fmt::format("{} {} {}", api_label, tag, abi));
    images.push_back({{"abi", abi},
                      {"apiLevel", api_level ? json(*api_level) : json(nullptr)},
                      {"description", description},
                      {"identifier", package},
                      {"name", name},
                      {"tag", tag}});
  }
  return images;
}

bool valid_avd_name(std::string_view name) {
  // The test for empty is needed because `all_of` is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

error::AppResult<json> AndroidBridge::creation_options() const {
  const auto avdmanager = android_cmdline_tool_path("avdmanager");
  const auto sdkmanager = android_cmdline_tool_path("sdkmanager");
  // Missing tools are an ordinary answer, not an error: both lists are empty and
  // `unavailableReason` is set. That key is absent when the tools ran.
  if (!path_exists(avdmanager) || !path_exists(sdkmanager)) {
    return json{{"deviceTypes", json::array()},
                {"systemImages", json::array()},
                {"unavailableReason",
                 fmt::format("Android SDK command line tools were not found under {}.", sdk_root().string())}};
  }
  auto devices = run_command_text(avdmanager, {"list", "device"}, options_.tool_deadline);
  if (!devices.ok()) return std::move(devices).error();
  auto images = run_command_text(sdkmanager, {"--list_installed"}, options_.tool_deadline);
  if (!images.ok()) return std::move(images).error();
  return json{{"deviceTypes", parse_device_profiles(*devices)}, {"systemImages", parse_system_images(*images)}};
}

error::AppResult<json> AndroidBridge::create_emulator(AndroidEmulatorSpec spec) const {
  if (spec.name.empty()) return AppError::bad_request("Request body must include `name`.");
  if (!valid_avd_name(spec.name))
    return AppError::bad_request("Android emulator names may only contain letters, numbers, dots, dashes, and underscores.");
  // The tools would read an option-shaped name as an option; one of dots names no AVD folder of its own.
  if (auto refused = refuse_tool_text(spec.name, "Android emulator name")) return std::move(*refused);
  if (spec.name.find_first_not_of('.') == std::string::npos)
    return AppError::bad_request(fmt::format("Android emulator name must not be made of dots only: {}", spec.name));
  // Trimming serves only this test for blank text; the tool later gets the identifier exactly as
  // sent.
  if (text::trim_unicode(spec.device).empty())
    return AppError::bad_request("Android emulator creation requires `deviceTypeIdentifier`.");
  if (text::trim_unicode(spec.package).empty())
    return AppError::bad_request("Android emulator creation requires `runtimeIdentifier`.");
  if (auto refused = refuse_tool_text(spec.device, "Device type identifier")) return std::move(*refused);
  if (auto refused = refuse_tool_text(spec.package, "Runtime identifier")) return std::move(*refused);
  // Comes after the text checks, so a malformed request is refused without asking for the AVD
  // list. Names are compared exactly, upper and lower case being different.
  auto existing = avd_names();
  if (!existing.ok()) return std::move(existing).error();
  if (std::find(existing->begin(), existing->end(), spec.name) != existing->end())
    return AppError::bad_request(fmt::format("Android emulator `{}` already exists.", spec.name));

  // `avdmanager create avd` asks whether to define a custom hardware profile; the "no" on its
  // standard input answers that, so the command does not wait for a person.
  auto output = run_command_with_stdin(android_cmdline_tool_path("avdmanager"),
                                       {"create", "avd", "--name", spec.name, "--package", spec.package, "--device", spec.device},
                                       std::string("no\n"), options_.tool_deadline);
  if (!output.ok()) return std::move(output).error();
  // A run that gave output can still fail here, when that output is turned into text. The text
  // itself is not used.
  if (auto text = command_output_text(std::move(*output)); !text.ok()) return std::move(text).error();
  return json{{"udid", android_device_id(spec.name)}};
}

}  // namespace kelmora::android
