// Button placement and the value rules, on inputs built in memory.
#include <gtest/gtest.h>

#include "native/chrome/chrome_renderer.hpp"
#include "text/json.hpp"

namespace kelmora::native::chrome {
namespace {

using Json = nlohmann::json;

// One table row. `offset_name` is the position asked for, which need not be the one used: a row
// that asks for "normal" but has only a rollover point still expects the rollover point.
struct FrameCase {
  const char* input;
  Size asset;
  double scale;
  const char* offset_name;
  // May lie outside the container: a top anchor gives y = 0 - 6 = -6, and a bottom anchor with y 2
  // gives 800 + 2 = 802.
  Rect expected;
};

// The anchor picks an edge, align picks the place along it, and the offset is added to both. Right
// and center with y 100 gives 800/2 + 100 - 60/2 = 470. Left and trailing with (5, 10) gives x = 5
// - 4 = 1 and y = 800 + 10 - 60 = 750. Without an anchor or align, x marks the middle of the
// asset: 100 - 60/2 = 70.
TEST(ChromeInputFrame, PlacesByAnchorAlignAndOffset) {
  const Size container{400, 800};
  const FrameCase cases[] = {
      {R"({"anchor":"right","offsets":{"normal":{"x":0,"y":100}}})", {4, 60}, 1, "normal", {400, 100, 4, 60}},
      {R"({"anchor":"right","align":"center","offsets":{"normal":{"x":0,"y":100}}})", {4, 60}, 1, "normal", {400, 470, 4, 60}},
      {R"({"anchor":"left","align":"trailing","offsets":{"normal":{"x":5,"y":10}}})", {4, 60}, 1, "normal", {1, 750, 4, 60}},
      {R"({"anchor":"top","align":"trailing","offsets":{"normal":{"x":-10,"y":0}}})", {60, 6}, 1, "normal", {330, -6, 60, 6}},
      {R"({"anchor":"top","align":"center","offsets":{"normal":{"x":10,"y":0}}})", {60, 6}, 1, "normal", {180, -6, 60, 6}},
      {R"({"anchor":"bottom","offsets":{"normal":{"x":10,"y":2}}})", {60, 6}, 1, "normal", {10, 802, 60, 6}},
      {R"({"offsets":{"normal":{"x":100,"y":2}}})", {60, 6}, 1, "normal", {70, 2, 60, 6}},
      {R"({"align":"center","offsets":{"normal":{"x":0,"y":2}}})", {60, 6}, 1, "normal", {170, 2, 60, 6}},
      // Only a rollover point: used for both positions; neither: (0, 0).
      {R"({"anchor":"right","offsets":{"rollover":{"x":3,"y":7}}})", {4, 60}, 1, "normal", {403, 7, 4, 60}},
      {R"({"anchor":"right","offsets":{"normal":{"x":0,"y":9},"rollover":{"x":3,"y":7}}})", {4, 60}, 1, "rollover", {403, 7, 4, 60}},
      {R"({"anchor":"right"})", {4, 60}, 1, "normal", {400, 0, 4, 60}},
      // Scales below 1 place as 1; above 1 multiply the point, not the asset.
      {R"({"anchor":"right","offsets":{"normal":{"x":1,"y":10}}})", {4, 60}, 0.25, "normal", {401, 10, 4, 60}},
      {R"({"anchor":"right","offsets":{"normal":{"x":1,"y":10}}})", {4, 60}, 2, "normal", {402, 20, 4, 60}},
      // Numbers written as strings read as numbers, other values as 0.
      {R"({"anchor":"left","offsets":{"normal":{"x":"12.5","y":"abc"}}})", {4, 60}, 1, "normal", {8.5, 0, 4, 60}},
  };
  for (const auto& c : cases) {
    // The rows share one loop, so a failure needs the input text to show which row it came from.
    SCOPED_TRACE(c.input);
    const Rect frame = inputFrameForInput(kelmora::json::parse_nlohmann(c.input), c.asset, container, c.scale, c.offset_name);
    EXPECT_EQ(frame, c.expected);
  }
}

TEST(ChromeInputs, CrownOnTopAndLookupByName) {
  // The plist marks this as a watch by its identifier alone. The bare string among the inputs
  // checks that an entry which is not an object is passed over.
  ChromeInfo watch{kelmora::json::parse_nlohmann(R"({"chromeIdentifier":"com.apple.dt.devicekit.chrome.watch5"})"),
                   kelmora::json::parse_nlohmann(R"({"inputs":[{"name":"Digital-Crown","image":"a"},"skipped",
                                            {"name":"digital-crown","onTop":false,"image":"b"},
                                            {"name":"digital-crown","image":"c"}]})"),
                   "", ""};
  // A copy with another plist: the inputs stay equal, so a different answer below can come only
  // from the kind of device.
  ChromeInfo phone = watch;
  phone.plist = kelmora::json::parse_nlohmann(R"({"supportedProductFamilyIDs":[1]})");
  const Json crown = kelmora::json::parse_nlohmann(R"({"name":"x","type":"crown","onTop":false})");
  // On a watch the crown type wins over an explicit `onTop` of false; on the phone the same input
  // keeps its false.
  EXPECT_TRUE(inputShouldDrawOnTop(crown, watch));
  EXPECT_FALSE(inputShouldDrawOnTop(crown, phone));
  EXPECT_TRUE(inputShouldDrawOnTop(kelmora::json::parse_nlohmann(R"({"onTop":true})"), phone));

  // Letter case and the image extension are ignored, so this matches "Digital-Crown" as well as
  // the two later entries.
  auto found = inputNamed("DIGITAL-crown.PNG", watch);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)["image"], "a");  // the first of equal names
  // With no match the search runs through the whole list, including the bare string.
  auto missing = inputNamed("Volume.png", watch);
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().has_value());
  EXPECT_EQ(missing.error()->code, 15);
  // The message repeats the name as it was asked for, extension included.
  EXPECT_EQ(missing.error()->description, "The device chrome did not expose a button named `Volume.png`.");
}

TEST(ChromeProfileClassification, WatchPhoneAndSliced) {
  // Family 4 written as 4.0 still counts as a watch. A sensor bar image selects slices only
  // together with a phone profile: the tablet row has one and stays unsliced.
  struct Case {
    const char* plist;
    bool watch, phone, sliced;
  } cases[] = {
      {R"({"chromeIdentifier":"com.apple.dt.devicekit.chrome.watch5"})", true, false, false},
      {R"({"supportedProductFamilyIDs":[4.0]})", true, false, false},
      {R"({"chromeIdentifier":"x.phone4"})", false, true, false},
      {R"({"chromeIdentifier":"x.phone13"})", false, true, true},
      {R"({"supportedProductFamilyIDs":[1],"sensorBarImage":"Bar"})", false, true, true},
      {R"({"chromeIdentifier":"x.tablet4","sensorBarImage":"Bar"})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plist);
    const Json plist = kelmora::json::parse_nlohmann(c.plist);
    EXPECT_EQ(isWatchProfile(plist), c.watch);
    EXPECT_EQ(isPhoneProfile(plist), c.phone);
    EXPECT_EQ(shouldRenderPhoneChromeFromSlices(plist), c.sliced);
  }
}

TEST(ChromeInfoLoading, RefusesNamesThatLeaveTheDeviceTypesAndMissingIdentifiers) {
  auto escaped = chromeInfoForDeviceName("../../etc/passwd");
  ASSERT_FALSE(escaped.ok());
  // A name that climbs out of the directory gets the message of a profile that cannot be opened.
  EXPECT_EQ(escaped.error()->description, "Unable to open profile.plist.");
  auto size = displayPixelSizeForDeviceName("No Such Device");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error()->code, 1);
}

}  // namespace
}  // namespace kelmora::native::chrome
