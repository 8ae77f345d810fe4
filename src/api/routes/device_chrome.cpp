/*
 * Answers requests for a device's frame as JSON measurements or as PNG images. Each handler takes
 * its values from the path and query, refuses those the simulator tool would read as options, and
 * hands the drawing to the blocking pool, whose callback sends the answer. Android identifiers
 * branch off before that check: their profile comes from a separate bridge, while the frame and
 * mask images are refused as not found. The image routes share respond_png as their last step, and
 * the two that take a query value share read_query.
 */
#include "api/routes/device_chrome.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/request_checks.hpp"
#include "android/device_jobs.hpp"
#include "json/text.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "text/ascii.hpp"

namespace kelmora::api::routes {
namespace {

using Png = std::vector<std::uint8_t>;

// Sends the image or its error, whichever the result holds. The cache headers are set on the image
// alone, so an error does not get the day-long lifetime from here.
void respond_png(const http::Responder& respond, const error::AppResult<Png>& png) {
  if (!png.ok()) return respond(error_response(png.error()));
  // The body is built from the byte range, so zero bytes inside the image do not cut it short.
  http::Response response{200, chrome_asset_headers(), std::string(png->begin(), png->end()), {}};
  respond(std::move(response));
}

// The query value of `key` into `out`; false (answered 400) when the query cannot be read.
bool read_query(const http::Request& request, std::string_view key, const http::Responder& respond,
                std::optional<std::string>& out) {
  // After a false return the responder has been used, so the caller must return without answering
  // again. `out` is written on success alone.
  auto query = QueryString::parse(request.query);
  if (!query.ok()) {
    respond(query_rejection(query.error()));
    return false;
  }
  // Reading one value can fail even though the query as a whole was parsed, so it needs its own
  // check. An absent key is a success with no value.
  auto value = query->text(key);
  if (!value.ok()) {
    respond(query_rejection(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

std::string trim(std::string_view text) {
  // The blanks are listed because isspace depends on the locale and is undefined for negative char
  // values. A text of blanks alone becomes empty.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The client object in the documented key order (the writer's object keeps keys sorted).
nlohmann::ordered_json in_profile_order(const nlohmann::json& profile) {
  // These lists fix which keys are sent as well as their order: a key missing here is dropped, so
  // a new profile field has to be added here to reach the client.
  static constexpr const char* kKeys[] = {"totalWidth", "totalHeight", "screenX", "screenY", "screenWidth",
                                          "screenHeight", "contentX", "contentY", "contentWidth", "contentHeight",
                                          "cornerRadius", "hasScreenMask", "buttons"};
  static constexpr const char* kButtonKeys[] = {"name", "label", "type", "imageName", "imageDownName", "imageDownDrawMode",
                                                "x", "y", "width", "height", "anchor", "align", "onTop", "usagePage",
                                                "usage", "normalOffset", "rolloverOffset"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : kKeys) {
    // Reading a missing key with [] from a const JSON object is undefined, so each key is tested
    // first. Absent keys are left out, not sent as null.
    if (!profile.contains(key)) continue;
    // The string_view compares the text; comparing the two char pointers would compare addresses.
    if (std::string_view(key) != "buttons") {
      out[key] = profile[key];
      continue;
    }
    out[key] = nlohmann::ordered_json::array();
    // The buttons keep their own order in the array; it is the fields inside each one that are
    // rearranged.
    for (const auto& button : profile[key]) {
      nlohmann::ordered_json b = nlohmann::ordered_json::object();
      for (const char* field : kButtonKeys)
        if (button.contains(field)) b[field] = button[field];
      out[key].push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace

http::Headers chrome_asset_headers() {
  http::Headers headers;
  headers.set("Content-Type", "image/png");
  // 86400 seconds is 24 x 60 x 60. "private" keeps shared caches from storing the image.
  headers.set("Cache-Control", "private, max-age=86400");
  return headers;
}

std::optional<bool> parse_query_flag(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string word = text::ascii_lower(trim(*value));
  // " Yes " is trimmed and lower-cased to "yes" and gives true. Any other present text, such as
  // "0" or "maybe", gives false and not an error.
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Android profiles are sent as their bridge gives them, while simulator profiles are first put in
// the fixed key order.
void chrome_profile(const AppState& state, http::Request request, http::Responder respond) {
  // The identifier is copied into a string of its own because the pool job reads it after the
  // request may be gone.
  std::string udid(request.param("udid").value_or(""));
  if (android::is_android_id(udid))
    return run_android_action<nlohmann::json>(
        *state.blocking_pool, [udid](const android::AndroidBridge& bridge) { return bridge.chrome_profile(udid); },
        [respond](error::AppResult<nlohmann::json> profile) {
          if (!profile.ok()) return respond(error_response(profile.error()));
          respond(http::Response::json(200, profile->dump()));
        });
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<native::bridge::ChromeProfile>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().chrome_profile(udid); },
      [respond](error::AppResult<native::bridge::ChromeProfile> profile) {
        if (!profile.ok()) return respond(error_response(profile.error()));
        respond(http::Response::json(
            200, json::dump(in_profile_order(native::bridge::write_chrome_profile(*profile)))));
      });
}

void chrome_png(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  std::optional<std::string> buttons_value;
  // The query is read before the identifier is looked at, so a malformed query is answered first,
  // for Android identifiers too.
  if (!read_query(request, "buttons", respond, buttons_value)) return;
  // Buttons are drawn unless the value is "false" in any letter case. "0", "no" and " false" with
  // its blank all keep them, unlike the words read by parse_query_flag.
  const bool buttons = !(buttons_value && text::ascii_lower(*buttons_value) == "false");
  if (android::is_android_id(udid))
    return respond(error_response(error::AppError::not_found("Android emulators do not expose device chrome assets.")));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<Png>(
      *state.blocking_pool, [udid, buttons] { return native::bridge::NativeBridge().chrome_png_with_buttons(udid, buttons); },
      [respond](error::AppResult<Png> png) { respond_png(respond, png); });
}

void chrome_button_png(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  std::string name(request.param("button").value_or(""));
  std::optional<std::string> pressed_value;
  if (!read_query(request, "pressed", respond, pressed_value)) return;
  // Three states matter below: true, false and not given. Just the last one lets a "-down" name be
  // interpreted.
  const auto pressed = parse_query_flag(pressed_value);
  // "home.png" has 8 characters and is cut to the first 4, "home". The match is case-sensitive, so
  // "home.PNG" stays whole.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0) name.resize(name.size() - 4);
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  auto pool = state.blocking_pool;
  // `render` holds the pool itself and not the `state` reference, because the fallback calls a
  // copy of it from a later callback.
  auto render = [pool](std::string udid, std::string name, bool pressed, std::function<void(error::AppResult<Png>)> done) {
    run_bridge_action<Png>(
        *pool, [udid, name, pressed] { return native::bridge::NativeBridge().chrome_button_png(udid, name, pressed); },
        std::move(done));
  };
  constexpr std::string_view kDown = "-down";
  const bool down_name = name.size() >= kDown.size() && name.compare(name.size() - kDown.size(), kDown.size(), kDown) == 0;
  // With `pressed` given, even as false, the name is taken literally and there is one attempt.
  if (pressed || !down_name)
    return render(udid, name, pressed.value_or(false), [respond](error::AppResult<Png> png) { respond_png(respond, png); });
  // "<name>-down" without `pressed`: that button when the device has one, else <name> pressed.
  const std::string base = name.substr(0, name.size() - kDown.size());
  // For "power-down" the first attempt draws a button of that very name, not pressed. If it fails
  // for whatever reason, the second draws "power" pressed, and the client gets the second result,
  // error or image.
  render(udid, name, false, [respond, udid, base, render](error::AppResult<Png> png) {
    if (png.ok()) return respond_png(respond, png);
    render(udid, base, true, [respond](error::AppResult<Png> second) { respond_png(respond, second); });
  });
}

// Takes no query value, so the identifier checks are all that stands before the pool job.
void screen_mask_png(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  if (android::is_android_id(udid))
    return respond(error_response(error::AppError::not_found("Android emulators do not expose screen mask assets.")));
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  run_bridge_action<Png>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().screen_mask_png(udid); },
      [respond](error::AppResult<Png> png) { respond_png(respond, png); });
}

}  // namespace kelmora::api::routes
