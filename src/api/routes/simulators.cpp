#include "api/routes/simulators.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "android/android_management.hpp"
#include "android/device_jobs.hpp"
#include "api/error_response.hpp"
#include "api/routes/foreground_bindings.hpp"
#include "foreground/foreground_app.hpp"
#include "app_state/device_value_texts.hpp"
#include "app_state/simulator_inventory.hpp"
#include "simulators/registry.hpp"
#include "json/text.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;

namespace {

Json placeholder_display(bool booted) {
  return {{"displayReady", false},
          {"displayStatus", booted ? "Detached" : "Boot required"},
          {"displayWidth", 0},
          {"displayHeight", 0},
          {"frameSequence", 0},
          {"lastFrameAt", 0},
          {"rotationQuarterTurns", 0}};
}

std::uint64_t unsigned_or_zero(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Json device_value(const native::bridge::Simulator& simulator, Json display) {
  Json value = native::bridge::write_simulator(simulator);
  if (!value.is_object()) value = Json::object();
  value["privateDisplay"] = std::move(display);
  return value;
}

const Json* find_udid(const std::vector<Json>& values, std::string_view id) {
  for (const auto& value : values) {
    auto udid = value.find("udid");
    if (udid != value.end() && udid->is_string() && udid->get_ref<const std::string&>() == id) return &value;
  }
  return nullptr;
}

}  // namespace

Json simulator_device_value(const simulators::registry::SessionRegistry& registry,
                            const native::bridge::Simulator& simulator) {
  auto session = registry.get(simulator.udid);
  return device_value(simulator, session ? session->snapshot() : placeholder_display(simulator.is_booted));
}

namespace {

// A missing or non-boolean "isBooted" counts as not booted.
bool value_is_booted(const Json& value) {
  auto flag = value.find("isBooted");
  return flag != value.end() && flag->is_boolean() && flag->get<bool>();
}

// The merged list in some form: `ios` turns the iOS records into entries, `android` one Android
// value, and `booted` tells the entries to put first (stably).
template <class Entry>
struct ListForm {
  std::function<std::vector<Entry>(const SimulatorInventory::List&)> ios;
  std::function<Entry(Json)> android;
  std::function<bool(const Entry&)> booted;
};

template <class Entry>
void merged_list(const AppState& state, bool force_refresh, ListForm<Entry> form,
                 std::function<void(error::AppResult<std::vector<Entry>>)> done) {
  // The callbacks hold the registry and the pool only: nothing they keep may own the inventory,
  // whose deadline thread may be the one that runs them.
  auto answer = [registry = state.registry, pool = state.blocking_pool, form = std::make_shared<ListForm<Entry>>(std::move(form)),
                 done = std::make_shared<std::function<void(error::AppResult<std::vector<Entry>>)>>(std::move(done))](
                    error::AppResult<SimulatorInventory::List> list) {
    if (!list.ok()) return (*done)(std::move(list).error());
    // The Android records follow the iOS entries; the merged list is sorted once.
    auto with_android = [pool, form, done](std::vector<Entry> entries) {
      android_device_values(pool, [entries = std::move(entries), form, done](error::AppResult<std::vector<Json>> android) mutable {
        if (!android.ok()) return (*done)(std::move(android).error());
        for (auto& value : *android) entries.push_back(form->android(std::move(value)));
        std::stable_partition(entries.begin(), entries.end(), form->booted);
        (*done)(std::move(entries));
      });
    };
    // A cached list is made on the caller's thread, which may be a runtime worker; a live
    // session's snapshot reads the display and encoder, so it is taken on the blocking pool.
    if (registry.size() == 0) return with_android(form->ios(*list));
    pool->spawn([form, with_android, list = std::move(*list)] { with_android(form->ios(list)); },
                [done] { (*done)(error::AppError::internal("Failed to join simulator list task: the pool has shut down")); });
  };
  state.simulator_inventory->list(force_refresh, std::move(answer));
}

}  // namespace

void sort_booted_first(std::vector<Json>& values) { std::stable_partition(values.begin(), values.end(), value_is_booted); }

void all_device_values(const AppState& state, bool force_refresh, DeviceValuesDone done) {
  ListForm<Json> form{
      [registry = state.registry](const SimulatorInventory::List& list) {
        std::vector<Json> values;
        values.reserve(list.size());
        for (const auto& simulator : list) values.push_back(simulator_device_value(registry, simulator));
        return values;
      },
      [](Json value) { return value; },
      value_is_booted,
  };
  merged_list<Json>(state, force_refresh, std::move(form), std::move(done));
}

void simulator_payload(const AppState& state, std::string id, PayloadDone done) {
  if (is_android_id(id)) return android_simulator_payload(*state.blocking_pool, std::move(id), std::move(done));
  all_device_values(state, true, [id, done = std::move(done)](error::AppResult<std::vector<Json>> values) {
    if (!values.ok()) return done(std::move(values).error());
    const Json* found = find_udid(*values, id);
    if (!found) return done(error::AppError::not_found("Unknown simulator " + id));
    done(Json{{"simulator", *found}});
  });
}

Json device_state_document(std::string_view id, const Json& value, std::uint64_t now_ms) {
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
  if (last_frame_at != 0) document["lastFrameAgeMs"] = now_ms > last_frame_at ? now_ms - last_frame_at : 0;
  return document;
}

void list_simulators(const AppState& state, http::Request, http::Responder respond) {
  // The body is written from the device values' compact texts: those without a live display
  // are kept from the last read while their records stay the same.
  struct Listed {
    bool booted;
    DeviceValueTexts::Text text;
  };
  ListForm<Listed> form{
      [registry = state.registry, texts = state.device_value_texts](const SimulatorInventory::List& list) {
        // One lookup decides and writes a live value; a kept text never reads the registry.
        auto live = [&registry](const native::bridge::Simulator& simulator) -> std::optional<std::string> {
          auto session = registry.get(simulator.udid);
          if (!session) return std::nullopt;
          return kelmora::json::dump(device_value(simulator, session->snapshot()));
        };
        auto write = [](const native::bridge::Simulator& simulator) {
          return kelmora::json::dump(device_value(simulator, placeholder_display(simulator.is_booted)));
        };
        auto written = texts->texts(list, live, write);
        std::vector<Listed> entries;
        entries.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) entries.push_back({list[i].is_booted, std::move(written[i])});
        return entries;
      },
      [](Json value) { return Listed{value_is_booted(value), std::make_shared<const std::string>(kelmora::json::dump(value))}; },
      [](const Listed& entry) { return entry.booted; },
  };
  merged_list<Listed>(state, false, std::move(form), [respond](error::AppResult<std::vector<Listed>> entries) {
    if (!entries.ok()) return respond(error_response(entries.error()));
    std::size_t size = 16;
    for (const auto& entry : *entries) size += entry.text->size() + 1;
    std::string body;
    body.reserve(size);
    body += "{\"simulators\":[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i) body += ',';
      body += *(*entries)[i].text;
    }
    body += "]}";
    respond(http::Response::json(200, std::move(body)));
  });
}

void simulator_state(const AppState& state, http::Request request, http::Responder respond) {
  std::string id(request.param("udid").value_or(""));
  simulator_payload(state, id, [state, id, respond](error::AppResult<Json> payload) {
    if (!payload.ok()) return respond(error_response(payload.error()));
    auto document = std::make_shared<Json>(device_state_document(id, (*payload)["simulator"], unix_now_ms()));
    if (!(*document)["booted"].get<bool>() || is_android_id(id))
      return respond(http::Response::json(200, document->dump()));
    // The app in front; nothing found, or a failed lookup, leaves it null.
    performance_foreground_process(state, id, [document, respond](std::optional<performance::ForegroundProcess> app) {
      if (app) (*document)["foregroundApp"] = performance::foreground_process_value(*app);
      respond(http::Response::json(200, document->dump()));
    });
  });
}

}  // namespace kelmora::api::routes
