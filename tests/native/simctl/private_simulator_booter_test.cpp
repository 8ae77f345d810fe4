// The private booter's decision tree against the simulated CoreSimulator, driven by its fault
// switches and selector switches: service-context roads, device-set shapes, the boot selectors
// and the already-booted texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "native/runtime/core_simulator_mismatch.hpp"
#include "native/simctl/private_simulator_booter.hpp"
#include "native/simctl/simctl.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/objc/class_registry.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::simctl {
namespace {

namespace coresim = platform::coresim;
namespace objc = platform::objc;

// Boots one simulated device per fixture test and checks either that a device host appeared or the
// exact domain, code and text of the refusal. The fixture points the settings at a temporary
// device set, creates "Boot Me" there and hands the booter two callables, one that loads the
// framework and one that names the developer directory. Faults last as long as a ScopedFaults
// object, whereas removed selectors stay on the registry's classes until they are reset, which
// TearDown does. The tests outside the fixture need no device: one counts load attempts, the
// others call the text matcher and the flattening helper directly.
constexpr const char* kDeveloperDir = "/Applications/Xcode.app/Contents/Developer";

// Members are built in declaration order, and settings_ and set_ both read dir_.path(), so dir_
// has to stay first. Destruction runs backwards, so the settings are put back before the directory
// object goes.
class PrivateBooterTest : public ::testing::Test {
 protected:
  PrivateBooterTest()
      : settings_({{"PATH", "/usr/bin:/bin"},
                   {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                   {"KELMORA_DEVICE_SET", dir_.path().string()},
                   {"TMPDIR", dir_.path().string()}}),
        set_(dir_.path()),
        booter_([] { return coresim::open_framework(coresim::kCoreSimulatorPath); }, [] { return std::string(kDeveloperDir); }) {}

  // The framework is opened before anything else because the tests look classes up by name and use
  // the result at once. Each step is asserted, since the next one dereferences what it returned.
  void SetUp() override {
    ASSERT_TRUE(coresim::open_framework(coresim::kCoreSimulatorPath).ok());
    auto catalog = coresim::load_device_catalog();
    ASSERT_TRUE(catalog.ok());
    auto device = set_.create("Boot Me", *catalog->device_type("iPhone 15"), *catalog->runtime_for_family("iPhone"));
    ASSERT_TRUE(device.ok());
    udid_ = device->udid;
  }

  // Selector removals are made on classes in the registry, not on the fixture, so without this
  // reset a later test in the same process would meet the crippled classes. A test that takes a
  // class out of the registry must put it back before this runs, because the lookup result is
  // dereferenced.
  void TearDown() override {
    for (const char* name : {"SimServiceContext", "SimDevice"}) objc::class_registry().lookup(name)->reset_switches();
    if (set_.host(udid_)) (void)coresim::shutdown_device(set_, udid_);
  }

  static objc::ClassRef cls(const char* name) { return objc::class_registry().lookup(name); }
  // A device counts as booted when the set knows a host for it. This does not depend on what the
  // booter reported, so a false success shows up.
  bool booted() const { return set_.host(udid_).has_value(); }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  coresim::DeviceSet set_;
  ZRPPrivateSimulatorBooter booter_;
  std::string udid_;
};

// The ASSERT stops this helper before error() is read from a good result, but it returns only from
// here; the calling test carries on with its next step.
void expect_error(const error::Result<void, NativeError>& result, std::string_view domain, std::int64_t code,
                  const std::string& message) {
  ASSERT_FALSE(result.ok()) << message;
  EXPECT_EQ(result.error().domain, domain);
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().description, message);
}

TEST_F(PrivateBooterTest, BootsTheDeviceAndThenFindsItAlreadyBooted) {
  ASSERT_TRUE(booter_.boot(udid_).ok());
  EXPECT_TRUE(booted());
  // The state is read a second way, through the public listing, so the boot must be visible to
  // simctl and not just to booted().
  auto record = ZRPSimctl().simulatorWithUDID(udid_);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["state"], "Booted");
  // CoreSimulator refuses a second boot with "current state: Booted": that is success.
  EXPECT_TRUE(booter_.boot(udid_).ok());
}

TEST_F(PrivateBooterTest, FindsTheDeviceInEveryCollectionShape) {
  // Each case pairs the shape in which the device set hands out its devices with a switch that
  // empties availableDevices. The last one sets that switch, so the device can be found only
  // through the other listing.
  struct Case {
    const char* label;
    coresim::DeviceCollection shape;
    bool no_available;
  } cases[] = {
      {"set", coresim::DeviceCollection::Set, false},
      {"dictionary by runtime", coresim::DeviceCollection::DictionaryByRuntime, false},
      {"empty availableDevices, devices listed", coresim::DeviceCollection::Array, true},
  };
  for (const auto& c : cases) {
    coresim::FaultSet faults;
    faults.device_collection = c.shape;
    faults.no_available_devices = c.no_available;
    coresim::ScopedFaults scoped(faults);
    ASSERT_TRUE(booter_.boot(udid_).ok()) << c.label;
    EXPECT_TRUE(booted()) << c.label;
    // Shutting down inside the loop makes the next shape perform a real boot. With the device left
    // running, its boot would be refused as already booted and still count as success.
    ASSERT_TRUE(coresim::shutdown_device(set_, udid_).ok());
  }
}

// The blocks go from faults to missing selectors to a missing class. The faults end with their
// scopes, but the selector removals add up: first one road to a context is gone, then both.
TEST_F(PrivateBooterTest, ServiceContextAndDeviceSetFailures) {
  const std::string booter(kPrivateSimulatorBooterDomain), core(kCoreSimulatorErrorDomain);
  {
    // The shared context fails; the initialiser gives none and no error.
    coresim::FaultSet f;
    f.shared_context_error = "shared context refused";
    // An empty string makes the call fail without supplying an error, so the booter has to fall
    // back on its own code 2 text with the developer directory in it.
    f.context_creation_error = "";
    coresim::ScopedFaults scoped(f);
    expect_error(booter_.boot(udid_), booter, 2,
                 "Unable to create a CoreSimulator service context for " + std::string(kDeveloperDir) + ".");
  }
  {
    // The initialiser's own error is reported, not the shared context's.
    coresim::FaultSet f;
    f.shared_context_error = "shared context refused";
    f.context_creation_error = "CoreSimulator is out of date";
    coresim::ScopedFaults scoped(f);
    // An error that comes from the framework keeps the framework's domain and code 0; only
    // failures the booter words itself carry the booter's domain.
    expect_error(booter_.boot(udid_), core, 0, "CoreSimulator is out of date");
  }
  {
    coresim::FaultSet f;
    f.no_device_set = true;
    coresim::ScopedFaults scoped(f);
    expect_error(booter_.boot(udid_), booter, 2, "Unable to access the default CoreSimulator device set.");
  }
  cls("SimServiceContext")->remove_class_selector("sharedServiceContextForDeveloperDir:error:");
  // The initialiser alone still reaches the device.
  ASSERT_TRUE(booter_.boot(udid_).ok());
  // The device must be down again here, since the closing check expects that none of the failing
  // boots below started it.
  ASSERT_TRUE(coresim::shutdown_device(set_, udid_).ok());
  cls("SimServiceContext")->remove_selector("initWithDeveloperDir:connectionType:error:");
  expect_error(booter_.boot(udid_), booter, 2, "CoreSimulator did not expose a supported SimServiceContext initializer.");

  auto context_class = cls("SimServiceContext");
  // The class handle is taken first so that the same class can be added back. The boot runs while
  // the name is unregistered, and the result is checked only after the class is back, which
  // TearDown relies on.
  objc::class_registry().remove("SimServiceContext");
  auto missing = booter_.boot(udid_);
  objc::class_registry().add(context_class);
  expect_error(missing, booter, 2, "CoreSimulator did not expose SimServiceContext.");
  EXPECT_FALSE(booted());
}

// The static entry point takes its directory from the settings instead of the fixture's callable.
// Making context creation fail without an error brings that directory out in the message, and the
// space in the path shows that it arrives whole.
TEST_F(PrivateBooterTest, TheProcessBooterHandsTheActiveDeveloperDirectoryToTheContext) {
  testing::ScopedSettings developer({{"PATH", "/usr/bin:/bin"},
                                     {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                                     {"KELMORA_DEVICE_SET", dir_.path().string()},
                                     {"DEVELOPER_DIR", "/opt/Xcode Beta/Contents/Developer"}});
  coresim::FaultSet f;
  f.shared_context_error = "refused";
  f.context_creation_error = "";
  coresim::ScopedFaults scoped(f);
  expect_error(ZRPPrivateSimulatorBooter::bootDeviceWithUDID(udid_), kPrivateSimulatorBooterDomain, 2,
               "Unable to create a CoreSimulator service context for /opt/Xcode Beta/Contents/Developer.");
}

TEST_F(PrivateBooterTest, UnknownDeviceIsCode3AndComparedExactly) {
  std::string lower = udid_;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The empty identifier gets the same answer as any unknown one, with nothing between the two
  // blanks: "simulator  inside".
  for (const std::string& id : {lower, std::string("NOPE"), std::string()}) {
    expect_error(booter_.boot(id), kPrivateSimulatorBooterDomain, 3,
                 "Unable to locate simulator " + id + " inside the CoreSimulator device set.");
  }
}

TEST_F(PrivateBooterTest, BootSelectorRoads) {
  const std::string booter(kPrivateSimulatorBooterDomain), core(kCoreSimulatorErrorDomain);
  // In the error fields, no value means no fault, an empty string means the call returns NO
  // without an error, and other text becomes the error. bootWithOptions:error: goes first and
  // bootWithError: second, so "first failure" then "second failure" reports the second. Where
  // success is expected from the first call, the second is set to fail with "unused", which would
  // surface if the booter went on to it.
  struct Case {
    const char* label;
    std::optional<std::string> options_error, plain_error;
    bool without_options_selector, without_plain_selector;
    bool ok;
    std::string domain;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"options refused as booted (any case)", "Unable to boot device in current state: BOOTED", "unused", false, false,
       true, "", 0, ""},
      {"options refused as already booted", "The device is Already Booted.", "unused", false, false, true, "", 0, ""},
      {"plain boot refused as booted", "some other failure", "Unable to boot device in current state: Booted", false,
       false, true, "", 0, ""},
      {"plain boot's error replaces the first", "first failure", "second failure", false, false, false, core, 0,
       "second failure"},
      {"first error kept without a plain boot", "first failure", std::nullopt, false, true, false, core, 0,
       "first failure"},
      {"plain boot NO without an error keeps the first", "first failure", "", false, false, false, core, 0,
       "first failure"},
      {"NO without errors", "", "", false, false, false, booter, 4, "Private CoreSimulator boot failed for %."},
      {"no boot selector", std::nullopt, std::nullopt, true, true, false, booter, 4,
       "CoreSimulator device did not expose bootWithOptions:error:."},
      {"no options selector, plain boot refused", std::nullopt, "plain refused", true, false, false, core, 0,
       "plain refused"},
  };
  for (const auto& c : cases) {
    coresim::FaultSet f;
    f.boot_options_error = c.options_error;
    f.boot_error = c.plain_error;
    coresim::ScopedFaults scoped(f);
    auto device = cls("SimDevice");
    // Removals from the previous case would otherwise carry over: the case without a plain boot is
    // followed by one that needs bootWithError: again.
    device->reset_switches();
    if (c.without_options_selector) device->remove_selector("bootWithOptions:error:");
    if (c.without_plain_selector) device->remove_selector("bootWithError:");
    auto result = booter_.boot(udid_);
    if (c.ok) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // good result.
      EXPECT_TRUE(result.ok()) << c.label << ": " << result.error().description;
      continue;
    }
    std::string message = c.message;
    // The percent sign in the table marks where the device's UDID belongs in the expected text.
    if (auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, udid_);
    SCOPED_TRACE(c.label);
    expect_error(result, c.domain, c.code, message);
  }
  // Even the cases that succeed start no host: the refusal text alone convinced the booter that
  // the device was running.
  EXPECT_FALSE(booted());
}

// The counter is captured by reference and so is declared before the booter. Two boots give the
// same code 1 error with one attempt, and the loader's own "image not found" does not appear in
// the description.
TEST(PrivateBooterLoad, AFailedLoadIsKeptAndNeverRetried) {
  int attempts = 0;
  ZRPPrivateSimulatorBooter booter(
      [&] {
        ++attempts;
        return error::Status(error::Error("image not found"));
      },
      [] { return std::string(kDeveloperDir); });
  for (int i = 0; i < 2; ++i) {
    auto result = booter.boot("ANY");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, kPrivateSimulatorBooterDomain);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().description,
              "Unable to load CoreSimulator from /Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator.");
  }
  EXPECT_EQ(attempts, 1);
}

TEST(PrivateBooterHelpers, AlreadyBootedTexts) {
  // Domain and code are the same for every error built here, so differing answers can come only
  // from the text. "current state" by itself is not enough, as the Shutdown text shows.
  auto error = [](std::string text) { return std::optional<NativeError>(NativeError{"d", 1, std::move(text)}); };
  EXPECT_TRUE(ZRPPrivateBootErrorMeansAlreadyBooted(error("Unable to boot device in current state: Booted")));
  EXPECT_TRUE(ZRPPrivateBootErrorMeansAlreadyBooted(error("ALREADY BOOTED")));
  EXPECT_FALSE(ZRPPrivateBootErrorMeansAlreadyBooted(error("current state: Shutdown")));
  EXPECT_FALSE(ZRPPrivateBootErrorMeansAlreadyBooted(error("")));
  EXPECT_FALSE(ZRPPrivateBootErrorMeansAlreadyBooted(std::nullopt));
}

TEST(PrivateBooterHelpers, FlattensNestedDictionariesInOrder) {
  auto thing = objc::Class::create("FlattenThing");
  auto a = thing->alloc(), b = thing->alloc(), c = thing->alloc();
  objc::Dictionary inner{{"x", objc::Value(objc::Array{b})}, {"y", objc::Value(objc::Array{c})}};
  objc::Dictionary outer{{"1", objc::Value(objc::Array{a})}, {"2", objc::Value(std::move(inner))}, {"3", objc::Value("text")}};
  // The array under "1" gives a, the dictionary under "2" gives b and then c, and the string under
  // "3" adds nothing. A bare string or a lone object outside a collection gives an empty list, not
  // an error.
  EXPECT_EQ(ZRPFlattenCoreSimulatorDevices(objc::Value(std::move(outer))), (objc::Array{a, b, c}));
  EXPECT_TRUE(ZRPFlattenCoreSimulatorDevices(objc::Value("devices")).empty());
  EXPECT_TRUE(ZRPFlattenCoreSimulatorDevices(objc::Value(a)).empty());
}

}  // namespace
}  // namespace kelmora::native::simctl
