/*
 * Answers the device list and the state of one device. The list is joined by hand from JSON texts
 * that are already serialized, while the single state goes through the device payload, is reshaped
 * by device_state_document and, for a booted device that is not Android, waits for a second lookup
 * of the app in front. Both handlers return before their answer may be ready, so the callbacks
 * hold their own copies of what they need.
 */
#include "api/routes/simulators.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/routes/foreground_bindings.hpp"
#include "api/routes/simulator_bindings.hpp"
#include "foreground/foreground_app.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;

namespace {

// Reads a counter leniently: a missing key, a negative number, a fraction or another type all give
// 0, so -5 and 12.5 both read as 0 and no type error is thrown.
std::uint64_t unsigned_or_zero(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The JSON library keeps a signed C++ integer as signed even when it is not negative, so a value
  // of 7 may arrive in either form.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts below zero, which the unsigned cast would turn into an enormous
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Json device_state_document(std::string_view id, const Json& value, std::uint64_t now_ms) {
  // Each key is checked before it is read, because operator[] on a const object requires the key
  // to exist. Without a display object the fields below fall back to false, "Unknown" and 0.
  const Json display = value.contains("privateDisplay") && value["privateDisplay"].is_object() ? value["privateDisplay"] : Json::object();
  const bool ready = display.contains("displayReady") && display["displayReady"].is_boolean() && display["displayReady"].get<bool>();
  const std::string status = display.contains("displayStatus") && display["displayStatus"].is_string()
                                 ? display["displayStatus"].get<std::string>()
                                 : "Unknown";
  const std::uint64_t last_frame_at = unsigned_or_zero(display, "lastFrameAt");
  const bool booted = value.contains("isBooted") && value["isBooted"].is_boolean() && value["isBooted"].get<bool>();
  Json document = {{"udid", id},
                   {"booted", booted},
                   {"displayReady", ready},
                   {"displayStatus", status},
                   {"frameSequence", unsigned_or_zero(display, "frameSequence")},
                   {"lastFrameAt", last_frame_at},
                   {"lastFrameAgeMs", nullptr},
                   {"foregroundApp", nullptr},
                   {"simulator", value}};
  // A zero time means no frame, and the age stays null. Otherwise, at 5000 a frame of 4200 gives
  // 800, and one stamped 5200 gives 0 where the unsigned subtraction would wrap.
  if (last_frame_at != 0) document["lastFrameAgeMs"] = now_ms > last_frame_at ? now_ms - last_frame_at : 0;
  return document;
}

void list_simulators(const AppState& state, http::Request request, http::Responder respond) {
  // `refresh=true` lists afresh, for a caller that just made a device outside the service.
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto refresh = query->boolean("refresh");
  if (!refresh.ok()) return respond(query_rejection(refresh.error()));
  // The body is written from the device values' compact texts: those without a live display
  // are kept from the last read while their records stay the same.
  using Texts = std::vector<std::shared_ptr<const std::string>>;
  const bool force = refresh->value_or(false);
  app_state::device_value_texts(device_list_sources(state), force, [respond](error::AppResult<Texts> texts) {
    if (!texts.ok()) return respond(error_response(texts.error()));
    // Exact for a list that is not empty: the wrapper takes 17 bytes and n texts need n - 1
    // commas, which is 16 + n. Two texts of 100 bytes reserve 218 and fill 218. An empty list
    // needs 17, and the string simply grows.
    std::size_t size = 16;
    for (const auto& text : *texts) size += text->size() + 1;
    std::string body;
    body.reserve(size);
    body += "{\"simulators\":[";
    for (std::size_t i = 0; i < texts->size(); ++i) {
      if (i) body += ',';
      body += *(*texts)[i];
    }
    body += "]}";
    respond(http::Response::json(200, std::move(body)));
  });
}

void simulator_state(const AppState& state, http::Request request, http::Responder respond) {
  std::string id(request.param("udid").value_or(""));
  simulator_payload(state, id, [state, id, respond](error::AppResult<Json> payload) {
    if (!payload.ok()) return respond(error_response(payload.error()));
    // Shared because the foreground callback below fills in the document after this one has
    // returned.
    auto document = std::make_shared<Json>(device_state_document(id, (*payload)["simulator"], unix_now_ms()));
    if (!(*document)["booted"].get<bool>() || android::is_android_id(id))
      return respond(http::Response::json(200, document->dump()));
    // The app in front; nothing found, or a failed lookup, leaves it null.
    performance_foreground_process(state, id, [document, respond](std::optional<performance::ForegroundProcess> app) {
      if (app) (*document)["foregroundApp"] = performance::foreground_process_value(*app);
      respond(http::Response::json(200, document->dump()));
    });
  });
}

}  // namespace kelmora::api::routes
