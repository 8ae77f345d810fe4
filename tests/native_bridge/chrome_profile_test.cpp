/*
 * Checks the reading of a chrome profile from JSON text and its writing back as JSON. Reading
 * fills a typed profile, skips keys it does not know and fails as a whole on the first bad field.
 * Writing emits every known key in sorted order, with null for optionals that have no value. The
 * tests compare dumped text, so key order and number format are part of what they hold fixed.
 */
#include "native/chrome_profile.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::native::bridge {
namespace {

// The renderer's full profile: 18 keys, among them the "chrome*" ones the service drops.
constexpr const char* kRendererProfile = R"js({
  "totalWidth": 390, "totalHeight": 844.5, "chromeX": 0, "chromeY": 0, "chromeWidth": 430, "chromeHeight": 900,
  "screenX": 20, "screenY": 28, "screenWidth": 390, "screenHeight": 844, "contentX": 20, "contentY": 28,
  "contentWidth": 390, "contentHeight": 844, "cornerRadius": 55.25, "chromeCornerRadius": 70,
  "hasScreenMask": true,
  "buttons": [
    {"name": "home", "label": "Home", "type": "button", "anchor": "bottom", "align": "center", "imageName": "home",
     "imageDownName": "home-down", "imageDownDrawMode": "overlay", "x": 1, "y": 2, "width": 30, "height": 40,
     "onTop": true, "usagePage": 12, "usage": 4294967295, "normalOffset": {"x": 1, "y": -2},
     "rolloverOffset": {"x": 0.5, "y": 0}, "unknown": {"nested": [null]}},
    {"name": "volume-up", "x": 0, "y": 100, "width": 4, "height": 60}
  ]})js";

// Of the 18 keys read, the five "chrome*" ones are dropped and 13 are written. The button's
// "unknown" object goes the same way, nested content included.
TEST(ChromeProfile, ReadsRendererProfileAndWritesEveryKeySorted) {
  auto profile = read_chrome_profile(kRendererProfile);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  // Stops the test here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(profile->buttons.size(), 2u);
  // This is 2^32 - 1, the largest value a u32 holds; the refusal cases below try the next one up.
  EXPECT_EQ(profile->buttons[0].usage, 4294967295u);
  EXPECT_EQ(profile->buttons[0].normal_offset, (ChromeButtonOffset{1, -2}));

  // Measures are held as floating point, so 390 comes back as 390.0, while usage and usagePage
  // stay integers. The second button leaves out its optional keys and gets null for each, except
  // onTop, which is a plain boolean and becomes false.
  EXPECT_EQ(kelmora::json::dump(write_chrome_profile(*profile)),
            R"js({"buttons":[)js"
            R"js({"align":"center","anchor":"bottom","height":40.0,"imageDownDrawMode":"overlay",)js"
            R"js("imageDownName":"home-down","imageName":"home","label":"Home","name":"home",)js"
            R"js("normalOffset":{"x":1.0,"y":-2.0},"onTop":true,"rolloverOffset":{"x":0.5,"y":0.0},"type":"button",)js"
            R"js("usage":4294967295,"usagePage":12,"width":30.0,"x":1.0,"y":2.0},)js"
            R"js({"align":null,"anchor":null,"height":60.0,"imageDownDrawMode":null,"imageDownName":null,)js"
            R"js("imageName":null,"label":null,"name":"volume-up","normalOffset":null,"onTop":false,)js"
            R"js("rolloverOffset":null,"type":null,"usage":null,"usagePage":null,"width":4.0,"x":0.0,"y":100.0}],)js"
            R"js("contentHeight":844.0,"contentWidth":390.0,"contentX":20.0,"contentY":28.0,"cornerRadius":55.25,)js"
            R"js("hasScreenMask":true,"screenHeight":844.0,"screenWidth":390.0,"screenX":20.0,"screenY":28.0,)js"
            R"js("totalHeight":844.5,"totalWidth":390.0})js");
}

// For an optional field null and absence mean the same: contentX is left out and contentY is null,
// and both read as none. Required fields do not allow this, as the null cornerRadius in the
// refusal cases shows.
TEST(ChromeProfile, AbsentAndNullOptionalsReadAsNoneAndWriteAsNull) {
  auto profile = read_chrome_profile(R"js({"totalWidth": 1, "totalHeight": 2, "screenX": 3, "screenY": 4,
      "screenWidth": 5, "screenHeight": 6, "cornerRadius": 0, "contentY": null,
      "buttons": [{"name": "b", "x": 0, "y": 0, "width": 1, "height": 1, "normalOffset": null, "label": null}]})js");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->content_x, std::nullopt);
  EXPECT_EQ(profile->content_y, std::nullopt);
  // The two flags have no "none" state; when absent they read as false.
  EXPECT_FALSE(profile->has_screen_mask);
  EXPECT_EQ(profile->buttons[0].normal_offset, std::nullopt);
  EXPECT_FALSE(profile->buttons[0].on_top);

  // These seven numbers are the least a profile needs. With "buttons" absent the list is empty and
  // is written as [], not as null.
  auto bare = read_chrome_profile(R"js({"totalWidth": 1, "totalHeight": 2, "screenX": 3, "screenY": 4,
      "screenWidth": 5, "screenHeight": 6, "cornerRadius": 0})js");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(kelmora::json::dump(write_chrome_profile(*bare)),
            R"js({"buttons":[],"contentHeight":null,"contentWidth":null,"contentX":null,"contentY":null,)js"
            R"js("cornerRadius":0.0,"hasScreenMask":false,"screenHeight":6.0,"screenWidth":5.0,"screenX":3.0,)js"
            R"js("screenY":4.0,"totalHeight":2.0,"totalWidth":1.0})js");
}

// A single bad field, even deep inside one button, refuses the whole profile with an Internal
// error, so a caller never gets a partly filled one.
TEST(ChromeProfile, RefusesWholeProfile) {
  const std::string head = R"js({"totalWidth": 1, "totalHeight": 2, "screenX": 3, "screenY": 4, "screenWidth": 5,
      "screenHeight": 6, )js";
  // Also left without its closing brace, so that a case can close it as it is or first add the key
  // under test.
  const std::string button = R"js({"name": "b", "x": 0, "y": 0, "width": 1, "height": 1)js";
  // Holds the start of the message alone, up to the word "column" where a position is given, so
  // that the cases need no exact column numbers.
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The wording separates kinds of failure. For a u32, -1 and 4294967296 are integers out of range
  // and give "invalid value", while 12.5 is of the wrong type. 1e2 counts as floating point too,
  // although it equals 100. A repeated key is refused even when both values agree, as with
  // screenX, which is 3 both times.
  const Case cases[] = {
      {head + R"js("hasScreenMask": false})js", "missing field `cornerRadius` at line 2 column "},
      {head + R"js("cornerRadius": null})js", "invalid type: null, expected f64 at line 2 column "},
      {head + R"js("cornerRadius": "5"})js", "invalid type: string \"5\", expected f64 at line 2 column "},
      {head + R"js("cornerRadius": 1, "hasScreenMask": 1})js", "invalid type: integer `1`, expected a boolean"},
      {head + R"js("cornerRadius": 1, "hasScreenMask": "true"})js",
       "invalid type: string \"true\", expected a boolean"},
      {head + R"js("cornerRadius": 1, "screenX": 3})js", "duplicate field `screenX` at line 2 column "},
      {head + R"js("cornerRadius": 1, "buttons": {}})js", "invalid type: map, expected a sequence"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + "}, " +
           R"js({"name": "c", "x": 0, "y": 0, "height": 1}]})js",
       "missing field `width` at line 2 column "},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "onTop": 0}]})js",
       "invalid type: integer `0`, expected a boolean"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "name": "d"}]})js",
       "duplicate field `name` at line 2 column "},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "usagePage": -1}]})js",
       "invalid value: integer `-1`, expected u32"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "usagePage": 12.5}]})js",
       "invalid type: floating point `12.5`, expected u32"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "usage": 4294967296}]})js",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "usage": 1e2}]})js",
       "invalid type: floating point `100.0`, expected u32"},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "normalOffset": {"x": 1}}]})js",
       "missing field `y` at line 2 column "},
      {head + R"js("cornerRadius": 1, "buttons": [)js" + button + R"js(, "label": 3}]})js",
       "invalid type: integer `3`, expected a string"},
      {head + R"js("cornerRadius": 1} [])js", "trailing characters at line 2 column "},
  };
  for (const auto& c : cases) {
    // Names the JSON text of the failing case, as the checks in the loop are the same for all
    // cases.
    SCOPED_TRACE(c.text);
    auto profile = read_chrome_profile(c.text);
    ASSERT_FALSE(profile.ok());
    EXPECT_EQ(profile.error().kind(), error::AppError::Kind::Internal);
    // A search allowed to match at position 0 and nowhere else, which makes it a test for a
    // prefix.
    EXPECT_EQ(profile.error().message().rfind(c.message_start, 0), 0u) << profile.error().message();
  }
}

}  // namespace
}  // namespace kelmora::native::bridge
