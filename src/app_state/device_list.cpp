#include "app_state/device_list.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "app_state/device_value_texts.hpp"
#include "app_state/simulator_inventory.hpp"
#include "json/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::app_state {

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
void merged_list(const DeviceListSources& sources, bool force_refresh, ListForm<Entry> form,
                 std::function<void(error::AppResult<std::vector<Entry>>)> done) {
  // The callbacks hold the registry, the pool and the Android listing only: nothing they keep
  // may own the inventory, whose deadline thread may be the one that runs them.
  auto answer = [registry = sources.registry, pool = sources.pool, android_values = sources.android_values,
                 form = std::make_shared<ListForm<Entry>>(std::move(form)),
                 done = std::make_shared<std::function<void(error::AppResult<std::vector<Entry>>)>>(std::move(done))](
                    error::AppResult<SimulatorInventory::List> list) {
    if (!list.ok()) return (*done)(std::move(list).error());
    // The Android records follow the iOS entries; the merged list is sorted once.
    auto with_android = [android_values, form, done](std::vector<Entry> entries) {
      android_values([entries = std::move(entries), form, done](error::AppResult<std::vector<Json>> android) mutable {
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
                [done] {
                  (*done)(error::AppError::internal("Failed to join simulator list task: the pool has shut down"));
                });
  };
  sources.inventory->list(force_refresh, std::move(answer));
}

}  // namespace

Json simulator_device_value(const simulators::registry::SessionRegistry& registry,
                            const native::bridge::Simulator& simulator) {
  auto session = registry.get(simulator.udid);
  return device_value(simulator, session ? session->snapshot() : placeholder_display(simulator.is_booted));
}

void sort_booted_first(std::vector<Json>& values) {
  std::stable_partition(values.begin(), values.end(), value_is_booted);
}

void all_device_values(const DeviceListSources& sources, bool force_refresh, DeviceValuesDone done) {
  ListForm<Json> form{
      [registry = sources.registry](const SimulatorInventory::List& list) {
        std::vector<Json> values;
        values.reserve(list.size());
        for (const auto& simulator : list) values.push_back(simulator_device_value(registry, simulator));
        return values;
      },
      [](Json value) { return value; },
      value_is_booted,
  };
  merged_list<Json>(sources, force_refresh, std::move(form), std::move(done));
}

void simulator_payload(const DeviceListSources& sources, std::string id, PayloadDone done) {
  if (android::is_android_id(id)) return sources.android_payload(std::move(id), std::move(done));
  all_device_values(sources, true, [id, done = std::move(done)](error::AppResult<std::vector<Json>> values) {
    if (!values.ok()) return done(std::move(values).error());
    const Json* found = find_udid(*values, id);
    if (!found) return done(error::AppError::not_found("Unknown simulator " + id));
    done(Json{{"simulator", *found}});
  });
}

void device_value_texts(const DeviceListSources& sources, bool force_refresh, DeviceTextsDone done) {
  struct Listed {
    bool booted;
    DeviceValueTexts::Text text;
  };
  ListForm<Listed> form{
      [registry = sources.registry, texts = sources.texts](const SimulatorInventory::List& list) {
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
      [](Json value) {
        return Listed{value_is_booted(value), std::make_shared<const std::string>(kelmora::json::dump(value))};
      },
      [](const Listed& entry) { return entry.booted; },
  };
  auto answer = [done = std::move(done)](error::AppResult<std::vector<Listed>> entries) {
    if (!entries.ok()) return done(std::move(entries).error());
    std::vector<DeviceValueTexts::Text> texts;
    texts.reserve(entries->size());
    for (auto& entry : *entries) texts.push_back(std::move(entry.text));
    done(std::move(texts));
  };
  merged_list<Listed>(sources, force_refresh, std::move(form), std::move(answer));
}

}  // namespace kelmora::app_state
