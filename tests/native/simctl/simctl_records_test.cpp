// Reading and ordering of the simulator list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native/simctl/simctl.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {
namespace {

using Json = nlohmann::json;

// Keys in extra win over the three basic ones, because update overwrites.
Json device(std::string udid, std::string name, std::string state, Json extra = Json::object()) {
  Json d = {{"udid", udid}, {"name", name}, {"state", state}};
  d.update(extra);
  return d;
}

Records read(const Json& root) { return simulator_records_from_payload(root); }

// The pointer refers into records, so the list must outlive it. A missing udid gives nullptr,
// which the tests dereference unchecked except where they look at the pointer itself; they ask
// only for devices expected in the list.
const nlohmann::ordered_json* find(const Records& records, std::string_view udid) {
  for (const auto& r : records)
    if (r["udid"] == udid) return &r;
  return nullptr;
}

TEST(SimctlList, RecordFieldsAndDefaults) {
  // Device types come nested in an object of the same name and runtimes as a plain array, so both
  // accepted shapes are read. The devices are grouped by runtime identifier.
  const Json root = {
      {"devicetypes", {{"devicetypes", {{{"identifier", "type.phone"}, {"name", "iPhone 15"}}}}}},
      {"runtimes", {{{"identifier", "rt.ios"}, {"name", "rt.ios"}, {"platform", "iOS"}, {"version", "17.5"}}}},
      {"devices",
       {{"rt.ios",
         {device("A", "Lower", "booted", {{"deviceTypeIdentifier", "type.phone"}, {"isAvailable", "NO"}}),
          {{"udid", "B"}},
          device("C", "Empty type", "Shutdown", {{"deviceTypeIdentifier", ""}, {"isAvailable", false}}),
          device("D", "Text yes", "Shutdown", {{"isAvailable", " 01"}, {"lastBootedAt", "2026-01-01T00:00:00Z"}}),
          "not an object"}},
        {"com.apple.CoreSimulator.SimRuntime.tvOS-17-2", {device("E", "TV", "Shutdown")}},
        {"com.apple.CoreSimulator.SimRuntime.xrOS-1-0", {device("F", "Vision", "Shutdown")}},
        {"custom-runtime", {device("G", "Odd", "Shutdown")}},
        {"not-a-list", 3}}}};
  auto records = read(root);
  // The seven are A to G. The text among the devices and the runtime whose value is 3 are skipped
  // without failing the rest.
  ASSERT_EQ(records.size(), 7u);

  auto a = *find(records, "A");
  // The state is matched without regard to case. The flag is a number while isAvailable is a
  // boolean, and nlohmann does not treat 1 and true as equal, so neither can change kind
  // unnoticed.
  EXPECT_EQ(a["isBooted"], 1);
  EXPECT_EQ(a["isAvailable"], false);
  EXPECT_EQ(a["deviceTypeName"], "iPhone 15");
  // The runtime's name merely repeats its identifier, so the display name is built from platform
  // and version instead.
  EXPECT_EQ(a["runtimeName"], "iOS 17.5");
  EXPECT_EQ(a["runtimeIdentifier"], "rt.ios");
  EXPECT_TRUE(a["lastBootedAt"].is_null());

  auto b = *find(records, "B");
  // B has nothing but a udid. The default name also becomes the device type name, and missing
  // availability counts as available.
  EXPECT_EQ(b["name"], "Unknown Simulator");
  EXPECT_EQ(b["deviceTypeName"], "Unknown Simulator");
  EXPECT_EQ(b["state"], "Unknown");
  EXPECT_EQ(b["isBooted"], 0);
  EXPECT_EQ(b["isAvailable"], true);

  auto c = *find(records, "C");
  // An empty type identifier is stored as null, and the type name falls back to the device's own
  // name.
  EXPECT_TRUE(c["deviceTypeIdentifier"].is_null());
  EXPECT_EQ(c["deviceTypeName"], "Empty type");
  EXPECT_EQ(c["isAvailable"], false);

  auto d = *find(records, "D");
  // The text " 01" is true: leading space and zeros are passed over and the 1 decides.
  EXPECT_EQ(d["isAvailable"], true);
  EXPECT_EQ(d["lastBootedAt"], "2026-01-01T00:00:00Z");

  // E to G have no entry in the runtimes list, so the name comes from the identifier: the part
  // after the last dot, its first dash made a space and the next a dot. An identifier without that
  // shape, like custom-runtime, is kept as it is.
  EXPECT_EQ((*find(records, "E"))["runtimeName"], "tvOS 17.2");
  EXPECT_EQ((*find(records, "F"))["runtimeName"], "xrOS 1.0");
  EXPECT_EQ((*find(records, "G"))["runtimeName"], "custom-runtime");
  // The first twelve keys, in order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  // Equality allows no further keys on an unpaired device. Since a is a non-const copy, reading an
  // absent key above would have appended it as null, and the order here would then differ.
  EXPECT_EQ(keys, (std::vector<std::string>{"udid", "name", "state", "isBooted", "isAvailable", "lastBootedAt", "dataPath",
                                            "logPath", "deviceTypeIdentifier", "deviceTypeName", "runtimeIdentifier",
                                            "runtimeName"}));
}

// Null gives no answer rather than false, which leaves the default to the caller. For text, a
// leading Y, T or nonzero digit means true, so "9x" and "  -7" pass while "0" and "" do not.
TEST(SimctlList, TruthValues) {
  struct Case {
    Json value;
    std::optional<bool> expected;
  } cases[] = {{true, true}, {false, false}, {0, false}, {2, true},        {"YES", true}, {"true", true},
               {"NO", false}, {"0", false},  {"9x", true}, {"  -7", true}, {"", false},   {nullptr, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(truth_value(c.value), c.expected) << kelmora::json::dump(c.value);
}

// One pair adds keys to two records: the phone gets the watch's udid and name, and the watch gets
// the phone's.
TEST(SimctlList, Pairs) {
  const Json root = {
      {"devices", {{"rt", {device("P", "Phone", "Booted"), device("W", "Watch", "Booted"), device("X", "Lone", "Booted")}}}},
      {"pairs",
       {{"PAIR-1", {{"phone", {{"udid", "P"}, {"name", "Phone"}}}, {"watch", {{"udid", "W"}, {"name", "Watch"}}}, {"state", "(active, connected)"}}},
        {"PAIR-2", {{"phone", {{"udid", "X"}}}, {"watch", {{"name", "No udid"}}}}}}}};
  auto records = read(root);
  auto p = *find(records, "P");
  EXPECT_EQ(p["pairedWatchUDID"], "W");
  EXPECT_EQ(p["pairedWatchName"], "Watch");
  EXPECT_EQ(p["devicePairIdentifier"], "PAIR-1");
  EXPECT_EQ(p["devicePairState"], "(active, connected)");
  auto w = *find(records, "W");
  EXPECT_EQ(w["pairedPhoneUDID"], "P");
  EXPECT_EQ(w["pairedPhoneName"], "Phone");
  // PAIR-2 has a watch without a udid, so it leaves X untouched. The test uses contains because
  // the keys should be absent, not null.
  EXPECT_FALSE(find(records, "X")->contains("pairedWatchUDID"));
}

TEST(SimctlList, BootedFirstThenRuntimeDescendingThenNameByNumber) {
  const Json root = {{"runtimes",
                      {{{"identifier", "r17"}, {"name", "iOS 17.5"}}, {{"identifier", "r18"}, {"name", "iOS 18.2"}}}},
                     {"devices",
                      {{"r17", {device("1", "iPhone 10", "Shutdown"), device("2", "Booted 17", "Booted")}},
                       {"r18", {device("3", "iPhone 10", "Shutdown"), device("4", "iphone 9", "Shutdown"),
                                device("5", "Booted 18", "Booted")}}}}};
  std::vector<std::string> order;
  for (const auto& r : read(root)) order.push_back(r["udid"]);
  // Booted devices lead, 5 on iOS 18.2 before 2 on 17.5. Among the rest, runtime 18.2 comes first,
  // where "iphone 9" precedes "iPhone 10" because case is ignored and 9 is compared with 10 as a
  // number; plain text order would reverse them.
  EXPECT_EQ(order, (std::vector<std::string>{"5", "2", "4", "3", "1"}));
}

TEST(SimctlList, OutputText) {
  auto empty = simulator_records_from_list(R"({"devices": {}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Well-formed JSON with the wrong top level gets this module's own code 2, unlike text that
  // can't be parsed at all.
  auto array = simulator_records_from_list("[1, 2]");
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().domain, kSimctlDomain);
  EXPECT_EQ(array.error().code, 2);
  EXPECT_EQ(array.error().description, "Unable to parse simctl JSON output.");
  auto broken = simulator_records_from_list("{nope");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().domain, kSimctlDomain);  // the reader's own error
}

TEST(SimctlList, RuntimeDisplayNames) {
  EXPECT_EQ(ZRPRuntimeDisplayName(Json::object(), "com.apple.CoreSimulator.SimRuntime.iOS-17-5"), "iOS 17.5");
  EXPECT_EQ(ZRPRuntimeDisplayName(Json::object(), "watchOS-10-0"), "watchOS 10.0");
  EXPECT_EQ(ZRPRuntimeDisplayName(Json::object(), ""), "Unknown Runtime");
  // A name in the runtime record wins over anything derived from the identifier.
  EXPECT_EQ(ZRPRuntimeDisplayName({{"name", "Named"}}, "x"), "Named");
  // A value that is neither an array nor an object holding one yields an empty array, so callers
  // can loop over the result without checking it.
  EXPECT_EQ(ZRPArrayPayload(Json{{"k", 1}}, "k"), Json::array());
}

}  // namespace
}  // namespace kelmora::native::simctl
