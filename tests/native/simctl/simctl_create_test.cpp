// Creation and creation options: the options read from listings (hand-made payloads and the
// stand-in's own), creation with a paired watch through the simctl stand-in, and the
// "KelMora.Simctl" codes its faults produce.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "native/simctl/simctl.hpp"
#include "platform/coresim/device_set.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {
namespace {

using Json = nlohmann::json;

constexpr const char* kPhoneType = "com.apple.CoreSimulator.SimDeviceType.iPhone-15";
constexpr const char* kWatchType = "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-45mm";

// Keeps the order and the duplicates of the input, so comparisons against the result check order
// too. Each record must hold a text "identifier": reading an absent key of a const nlohmann object
// is undefined, and a value that isn't text throws on conversion.
std::vector<std::string> identifiers(const Json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["identifier"]);
  return out;
}

TEST(CreationOptions, UsableRuntimesAndTheDeviceTypesTheySupport) {
  // The odd rows each stand for one reading rule: availability as a boolean, as text or absent,
  // list entries with an empty identifier or of the wrong kind, and a nested device type list.
  const Json payload = kelmora::json::parse_nlohmann(R"({
    "runtimes": [
      {"identifier": "rt.old", "isAvailable": false, "supportedDeviceTypes": [{"identifier": "type.old-only"}]},
      {"identifier": "rt.text-no", "isAvailable": "NO", "supportedDeviceTypes": [{"identifier": "type.old-only"}]},
      {"identifier": "rt.a", "name": "iOS 17.5", "platform": "iOS", "version": "17.5", "buildversion": "21F79",
       "isAvailable": "YES",
       "supportedDeviceTypes": [{"identifier": "type.phone"}, {"identifier": ""}, "junk", {"identifier": "type.phone"}]},
      {"identifier": "rt.b", "platform": 7, "supportedDeviceTypes": {"supportedDeviceTypes": [{"identifier": "type.phone"},
                                                                                              {"identifier": "type.bare"}]}},
      {"identifier": ""},
      "not a runtime"
    ],
    "devicetypes": [
      {"identifier": "type.old-only", "name": "Old"},
      {"identifier": "type.bare", "name": ""},
      {"identifier": "type.phone", "name": "Phone", "productFamily": "iPhone", "modelIdentifier": "iPhone1,1",
       "minRuntimeVersion": 1114112, "minRuntimeVersionString": "17.0.0", "maxRuntimeVersion": "big",
       "maxRuntimeVersionString": ""},
      {"identifier": "type.unsupported", "name": "Nobody runs me"}
    ]})");
  const Json options = simulator_creation_options_from_payload(payload);

  // Both false and "NO" drop a runtime, as do an empty identifier and an entry that is not an
  // object. With no "isAvailable" at all, rt.b still counts as available.
  EXPECT_EQ(identifiers(options["runtimes"]), (std::vector<std::string>{"rt.a", "rt.b"}));
  // Whole-object equality also fails on an extra key. The input key "buildversion" comes out as
  // "buildVersion", and of the four supported entries only the empty identifier and the "junk"
  // text go, so the repeated type.phone stays twice.
  EXPECT_EQ(options["runtimes"][0], kelmora::json::parse_nlohmann(R"({"identifier": "rt.a", "name": "iOS 17.5", "isAvailable": true,
      "platform": "iOS", "version": "17.5", "buildVersion": "21F79",
      "supportedDeviceTypeIdentifiers": ["type.phone", "type.phone"]})"));
  // A platform that is not text counts as empty; the array may come inside an object of its name.
  EXPECT_EQ(options["runtimes"][1], kelmora::json::parse_nlohmann(R"({"identifier": "rt.b", "name": "rt.b", "isAvailable": true,
      "supportedDeviceTypeIdentifiers": ["type.phone", "type.bare"]})"));

  // A device type survives only through a usable runtime: type.old-only is named just by the two
  // dropped runtimes, and type.unsupported by none.
  EXPECT_EQ(identifiers(options["deviceTypes"]), (std::vector<std::string>{"type.bare", "type.phone"}));
  // An empty name falls back to the identifier, as a missing one does for rt.b.
  EXPECT_EQ(options["deviceTypes"][0],
            kelmora::json::parse_nlohmann(R"({"identifier": "type.bare", "name": "type.bare", "supportedRuntimeIdentifiers": ["rt.b"]})"));
  // Listed twice by rt.a, once by rt.b; a number given as text is left out, an empty text too.
  EXPECT_EQ(options["deviceTypes"][1], kelmora::json::parse_nlohmann(R"({"identifier": "type.phone", "name": "Phone",
      "productFamily": "iPhone", "modelIdentifier": "iPhone1,1", "minRuntimeVersion": 1114112,
      "minRuntimeVersionString": "17.0.0", "supportedRuntimeIdentifiers": ["rt.a", "rt.a", "rt.b"]})"));
}

// Callers can rely on both keys being present as arrays, whether the input lists are absent or, as
// with 3 and "x", of the wrong kind.
TEST(CreationOptions, PayloadWithoutListsGivesEmptyOptions) {
  EXPECT_EQ(simulator_creation_options_from_payload(Json::object()), kelmora::json::parse_nlohmann(R"({"deviceTypes": [], "runtimes": []})"));
  EXPECT_EQ(simulator_creation_options_from_payload(kelmora::json::parse_nlohmann(R"({"runtimes": 3, "devicetypes": "x"})")),
            kelmora::json::parse_nlohmann(R"({"deviceTypes": [], "runtimes": []})"));
}

class SimctlCreateTest : public ::testing::Test {
 protected:
  SimctlCreateTest()
      : settings_({{"PATH", "/usr/bin:/bin"},
                   {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                   {"KELMORA_DEVICE_SET", dir_.path().string()},
                   {"TMPDIR", dir_.path().string()}}) {}

  // Replaces the whole table, since opening the stream truncates the file. The stream is a
  // temporary that closes at the end of the statement, so the text is on disk before a later call
  // starts the tool.
  void faults(Json table) { std::ofstream(dir_.path() / "simctl-faults.json") << kelmora::json::dump(table); }
  // An ASSERT macro can't be used in a function that returns a value, hence the EXPECT and the 0.
  // A failed listing is thus still reported, even where 0 devices is the expected count.
  std::size_t device_count() const {
    auto list = ZRPSimctl().listSimulatorsWithError();
    EXPECT_TRUE(list.ok());
    return list.ok() ? list->size() : 0;
  }

  // Must stay declared before settings_, whose initializer reads dir_.path(): members are built in
  // declaration order. Teardown runs the other way, so the settings go before the directory.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(SimctlCreateTest, StandInOptionsLeaveOutTheUnavailableRuntime) {
  auto options = ZRPSimctl().simulatorCreationOptionsWithError();
  ASSERT_TRUE(options.ok()) << options.error().description;
  auto runtimes = identifiers((*options)["runtimes"]);
  // Counting, rather than searching, also catches a runtime listed twice.
  EXPECT_EQ(std::count(runtimes.begin(), runtimes.end(), "com.apple.CoreSimulator.SimRuntime.iOS-17-5"), 1);
  EXPECT_EQ(std::count(runtimes.begin(), runtimes.end(), "com.apple.CoreSimulator.SimRuntime.iOS-16-4"), 0);
  // Without this flag the loop would pass with nothing checked if the phone type were missing from
  // the options.
  bool found = false;
  for (const auto& type : (*options)["deviceTypes"]) {
    if (type["identifier"] != kPhoneType) continue;
    found = true;
    // Exact equality: the phone type may name no other runtime, so the unavailable iOS 16.4 must
    // be absent here as well as from the runtime list.
    EXPECT_EQ(type["supportedRuntimeIdentifiers"], Json::array({"com.apple.CoreSimulator.SimRuntime.iOS-17-5"}));
    EXPECT_EQ(type["productFamily"], "iPhone");
    EXPECT_TRUE(type["minRuntimeVersion"].is_number());
  }
  EXPECT_TRUE(found);
}

TEST_F(SimctlCreateTest, CreatesAPhoneWithAPairedWatch) {
  // Both names come back trimmed, and the empty runtime text is accepted as no choice. No runtime
  // is named for the watch either, yet it must end up on a watchOS one.
  auto created = ZRPSimctl().createSimulatorWithName("  My Phone\n", kPhoneType, "", " Wrist ", kWatchType, std::nullopt);
  ASSERT_TRUE(created.ok()) << created.error().description;
  const std::string phone = (*created)["udid"], watch = (*created)["pairedWatchUDID"];
  // Looks the device up again through a new ZRPSimctl, so the checks cover what the device set
  // holds and not just what creation returned. The pair must be visible from both ends, phone to
  // watch and watch to phone.
  auto phone_record = ZRPSimctl().simulatorWithUDID(phone);
  ASSERT_TRUE(phone_record.ok());
  EXPECT_EQ((*phone_record)["name"], "My Phone");
  EXPECT_EQ((*phone_record)["pairedWatchUDID"], watch);
  EXPECT_EQ((*phone_record)["pairedWatchName"], "Wrist");
  auto watch_record = ZRPSimctl().simulatorWithUDID(watch);
  ASSERT_TRUE(watch_record.ok());
  EXPECT_EQ((*watch_record)["pairedPhoneUDID"], phone);
  EXPECT_EQ((*watch_record)["runtimeIdentifier"], "com.apple.CoreSimulator.SimRuntime.watchOS-10-5");
}

// The rows follow the steps of creation: 19 and 20 for blank arguments, 21 and 22 for the create
// call, 23 for an incomplete watch request, 24 for pairing.
TEST_F(SimctlCreateTest, CreationErrors) {
  struct Case {
    const char* label;
    Json faults;
    std::string name, type;
    std::optional<std::string> runtime, watch_name, watch_type;
    std::int64_t code;
    std::string message;
    // Creation does not undo earlier steps. A watch name without a type fails with the phone
    // already made, leaving 1 device; a failed pairing leaves both phone and watch, so 2.
    std::size_t devices_left;
  } cases[] = {
      {"blank name", {}, " \n", kPhoneType, {}, {}, {}, 19, "Simulator name is required.", 0},
      {"blank type", {}, "Phone", "  ", {}, {}, {}, 20, "Device type identifier is required.", 0},
      {"tool refuses the type", {}, "Phone", "com.example.nothing", {}, {}, {}, 21,
       "Invalid device type: com.example.nothing\n", 0},
      {"tool refuses the runtime", {}, "Phone", kPhoneType, "com.apple.CoreSimulator.SimRuntime.iOS-16-4", {}, {}, 21,
       "Runtime com.apple.CoreSimulator.SimRuntime.iOS-16-4 is not available.\n", 0},
      {"tool fails silently", {{"create", {{"status", 3}}}}, "Phone", kPhoneType, {}, {}, {}, 21,
       "Unable to create simulator.", 0},
      {"tool prints no UDID", {{"create", {{"status", 0}, {"stdout", " \n"}}}}, "Phone", kPhoneType, {}, {}, {}, 22,
       "simctl create did not return a simulator UDID.", 0},
      {"watch name alone", {}, "Phone", kPhoneType, {}, "Wrist", " ", 23,
       "Paired watch creation requires both a watch name and device type.", 1},
      {"watch of a phone type", {}, "Phone", kPhoneType, {}, "Wrist", kPhoneType, 24,
       "", 2},
      {"pairing fails silently", {{"pair", {{"status", 1}}}}, "Phone", kPhoneType, {}, "Wrist", kWatchType, 24,
       "Unable to pair watch simulator.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The directory is also the device set, so clearing it makes devices_left count from zero in
    // each row. It has to come before the fault table is written, or it would delete that too.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry.path());
    // A row's {} gives a null Json, which is turned into an empty table here.
    faults(c.faults.is_null() ? Json::object() : c.faults);
    auto created = ZRPSimctl().createSimulatorWithName(c.name, c.type, c.runtime, c.watch_name, c.watch_type, std::nullopt);
    // ASSERT leaves the whole test, so the rows after a wrongly successful one don't run; error()
    // below needs a failed result.
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().domain, kSimctlDomain);
    EXPECT_EQ(created.error().code, c.code);
    // An empty message marks the row whose text is matched only in part.
    if (c.message.empty()) {
      EXPECT_NE(created.error().description.find("is not a watch."), std::string::npos) << created.error().description;
    } else {
      EXPECT_EQ(created.error().description, c.message);
    }
    // Clears the row's faults so that the count comes from an undisturbed listing.
    faults(Json::object());
    EXPECT_EQ(device_count(), c.devices_left);
  }
}

}  // namespace
}  // namespace kelmora::native::simctl
