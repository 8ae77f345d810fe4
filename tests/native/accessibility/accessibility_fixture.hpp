#pragma once
// A booted device host with the accessibility fixture apps (tests/fixtures/make_accessibility_apps.py)
// installed through the simulator tool, and native snapshots through the C interface.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/run.hpp"
#include "text/json.hpp"
#include "zrp_native.h"
#include "../../platform/devicehost/device_host_fixture.hpp"

namespace kelmora::testing {

//! The snapshot's JSON, or the error text.
struct SnapshotReply {
  nlohmann::json json;
  std::string error;
  bool ok() const { return error.empty(); }
};

//! `within_ms`: the bound given to the snapshot (none: the native layer's own).
inline SnapshotReply native_snapshot(const std::string& udid, bool has_point = false, double x = 0, double y = 0,
                                     std::uint64_t depth = 80, bool interactive = false,
                                     std::optional<std::uint64_t> within_ms = std::nullopt) {
  char* error = nullptr;
  char* text = within_ms ? zrp_native_accessibility_snapshot_within(udid.c_str(), has_point, x, y, depth, interactive,
                                                                    *within_ms, &error)
                         : zrp_native_accessibility_snapshot(udid.c_str(), has_point, x, y, depth, interactive, &error);
  SnapshotReply reply;
  if (text) {
    reply.json = kelmora::json::parse_nlohmann(text);
    zrp_native_free_string(text);
  } else {
    reply.error = error ? error : "(no error text)";
    zrp_native_free_string(error);
  }
  return reply;
}

//! The first node of the tree (pre-order) whose `key` is `value`; null when none.
inline const nlohmann::json* find_node(const nlohmann::json& node, const std::string& key, const nlohmann::json& value) {
  if (!node.is_object()) return nullptr;
  if (node.contains(key) && node[key] == value) return &node;
  if (node.contains("children")) {
    for (const auto& child : node["children"])
      if (auto found = find_node(child, key, value)) return found;
  }
  return nullptr;
}

inline std::size_t count_nodes(const nlohmann::json& node) {
  std::size_t n = 1;
  if (node.contains("children"))
    for (const auto& child : node["children"]) n += count_nodes(child);
  return n;
}

class AccessibilityDeviceTest : public DeviceHostTest {
 protected:
  void SetUp() override {
    DeviceHostTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = process::run("/usr/bin/python3", {std::string(KELMORA_TEST_FIXTURES) + "/make_accessibility_apps.py",
                                                  (dir_.path() / "apps").string()});
    ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_text : made.error().to_string());
  }

  //! Runs the simulator tool of the overlay.
  void simctl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"simctl"};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/xcrun", all);
    ASSERT_TRUE(ran.ok() && ran->success()) << (ran.ok() ? ran->stderr_text : ran.error().to_string());
  }

  void install(const std::string& name) { simctl({"install", udid_, (dir_.path() / "apps" / (name + ".app")).string()}); }
  void launch(const std::string& bundle_id) { simctl({"launch", udid_, bundle_id}); }

  //! The pid of a running app from the device's state.
  long app_pid(const std::string& bundle_id) const {
    std::ifstream in(set().device_dir(udid_) / "data/Library/KelMora/state.json");
    auto state = kelmora::json::parse_nlohmann(in, false);
    if (!state.is_object() || !state.contains("running") || !state["running"].contains(bundle_id)) return 0;
    return state["running"][bundle_id].get<long>();
  }

  long host_pid() const { return set().host(udid_)->pid; }
};

}  // namespace kelmora::testing
