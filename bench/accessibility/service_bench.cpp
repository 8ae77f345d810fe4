// The service's hot accessibility paths on a 2,000-node snapshot, timed one call per sample:
// (b) a cache hit of the tree read trimmed to depth 3, and (c) selector matching over every
// node, with and without a regular expression. Prints median and p99 of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility/selectors.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "json/decoder.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/json.hpp"

namespace {

using namespace kelmora::api::routes;
using kelmora::accessibility::SharedSnapshot;

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json element(const std::string& type, const std::string& label, double y, int pid) {
  return {{"AXFrame", "{{0, " + std::to_string(y) + "}, {390, 44}}"},
          {"AXLabel", label},
          {"AXUniqueId", "id-" + label},
          {"AXValue", nullptr},
          {"children", json::array()},
          {"enabled", true},
          {"focused", false},
          {"frame", {{"x", 0}, {"y", y}, {"width", 390}, {"height", 44}}},
          {"help", nullptr},
          {"hidden", false},
          {"pid", pid},
          {"role", "AX" + type},
          {"role_description", "element"},
          {"subrole", nullptr},
          {"title", nullptr},
          {"type", type}};
}

// Application, window, scroll area, 666 cells of two texts each: 2,001 nodes.
json snapshot_of_2000_nodes() {
  json scroll = element("ScrollArea", "List", 0, 100);
  for (int i = 0; i < 666; ++i) {
    json cell = element("Cell", "Row " + std::to_string(i), i * 44.0, 100);
    cell["children"].push_back(element("StaticText", "Row " + std::to_string(i) + " title", i * 44.0, 100));
    cell["children"].push_back(element("StaticText", "Row " + std::to_string(i) + " detail", i * 44.0 + 22, 100));
    scroll["children"].push_back(std::move(cell));
  }
  json window = element("Window", "Main", 0, 100);
  window["children"].push_back(std::move(scroll));
  json app = element("Application", "Fixture", 0, 100);
  app["children"].push_back(std::move(window));
  return {{"availableSources", {"native-ax"}}, {"roots", {app}}, {"source", "native-ax"}};
}

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double fraction) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * (samples.size() - 1) + 0.5))]; };
  std::printf("%-58s n=%-5zu median %9.4f ms   p99 %9.4f ms\n", name, samples.size(), at(0.5), at(0.99));
}

std::vector<double> time(int samples, const std::function<void()>& call, const std::function<void()>& setup = [] {}) {
  for (int i = 0; i < 20; ++i) {  // warm caches and allocators
    setup();
    call();
  }
  std::vector<double> out;
  out.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    setup();
    auto began = Clock::now();
    call();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  return out;
}

ElementSelectorPayload selector(const char* text) { return *kelmora::json::read<ElementSelectorPayload>(text); }

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  auto state = AppState::create(kelmora::config::Config{});
  // The entry never ages: every sample is a hit however long the run.
  state.accessibility_cache = AccessibilitySnapshotCache([] { return Clock::time_point{}; });
  const json snapshot = snapshot_of_2000_nodes();
  std::printf("snapshot: 2001 nodes, %zu bytes as text\n", kelmora::json::dump(snapshot).size());

  // (b) The entry is the full tree (stored at depth 80); a request for depth 3 is served trimmed.
  const auto stored_key = *accessibility_cache_key("BENCH", "native-ax", 80, false, false);
  const auto stored = std::make_shared<const json>(snapshot);
  auto store = [&] { state.accessibility_cache.insert_if_generation(stored_key, stored, 0); };
  store();
  auto cached_read = [&](std::uint64_t depth) {
    return [&, depth] {
      SharedSnapshot out;
      cached_accessibility_tree_value(state, {.udid = "BENCH", .source = "native-ax", .max_depth = depth},
                                      [&](kelmora::error::AppResult<SharedSnapshot> r) { out = std::move(*r); });
      if (!out || !out->is_object()) std::abort();  // a miss would read the device
    };
  };
  report("(b) cached read, hit trimmed to depth 3", time(samples, cached_read(3)));
  report("    the same, first hit of the entry at that depth (trims)", time(samples, cached_read(3), store));
  report("    cached read, hit at the stored depth", time(samples, cached_read(80)));

  // (c) Selectors that match nothing walk every node; each call compiles its selector once.
  const auto exact = selector(R"({"label": "Missing", "elementType": "Cell"})");
  const auto pattern = selector(R"({"label": "^Row [0-9]+ (summary|footer)$", "regex": true})");
  const auto last = selector(R"({"label": "Row 665 detail$", "regex": true})");
  report("(c) selector over 2001 nodes, exact, no match", time(samples, [&] {
           if (first_matching_element(snapshot, exact)) std::abort();
         }));
  report("(c) selector over 2001 nodes, regex, no match", time(samples, [&] {
           if (first_matching_element(snapshot, pattern)) std::abort();
         }));
  report("    selector over 2001 nodes, regex, last node matches", time(samples, [&] {
           if (!first_matching_element(snapshot, last)) std::abort();
         }));
  const json long_label = {{"roots", {{{"AXLabel", std::string(10000, 'a') + "!"}}}}};
  const auto pathological = selector(R"({"label": "(a+)+$", "regex": true})");
  report("    (a+)+$ against 10,000 characters", time(std::min(samples, 200), [&] {
           if (first_matching_element(long_label, pathological)) std::abort();
         }));
  state.blocking_pool->shutdown();
  return 0;
}
