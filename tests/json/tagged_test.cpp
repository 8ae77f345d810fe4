/*
 * Checks how split_tagged takes the tag field out of an object, or the first element out of an
 * array, and what it refuses. The split helper parses text, runs split_tagged with a Decoder and
 * turns either outcome into one string. The tests can then compare successes and refusals the same
 * way.
 */
#include "json/tagged.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decoder.hpp"
#include "json/parser.hpp"
#include "text/json.hpp"

namespace kelmora::json {
namespace {

// The tag and the rest as text, or the refusal.
std::string split(std::string_view text, bool positions = true) {
  auto value = parse(text);
  EXPECT_TRUE(value.ok()) << text;
  if (!value.ok()) return {};
  Decoder d;
  // Switching positions off drops the trailing "at line … column …" from the message, which the
  // last check of the refusal test relies on.
  if (!positions) d.omit_positions();
  TaggedValue tagged;
  if (!split_tagged(*value, "kind", "Shape", tagged, d)) return "refused: " + d.take_error().message;
  return tagged.tag->as_string() + " " + kelmora::json::dump(tagged.rest.to_nlohmann());
}

TEST(SplitTagged, BothFormsGiveTheTagAndTheRest) {
  EXPECT_EQ(split(R"({"side": 3, "kind": "square", "fill": null})"), R"(square {"fill":null,"side":3})");
  EXPECT_EQ(split(R"({"kind": "dot"})"), "dot {}");
  EXPECT_EQ(split(R"(["square", 3, null])"), "square [3,null]");
  EXPECT_EQ(split(R"(["dot"])"), "dot []");
}

TEST(SplitTagged, RefusalsNameTheProblemAndItsPlace) {
  struct Case {
    const char* text;
    std::string refusal;
  } cases[] = {
      {R"({"side": 3})", "missing field `kind` at line 1 column 11"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind": "a", "kind": "b"})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind": 4})", "invalid type: integer `4`, expected variant identifier at line 1 column 10"},
      {"[null, 1]", "invalid type: null, expected variant identifier at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Shape at line 1 column 1"},
      {R"("square")", "invalid type: string \"square\", expected internally tagged enum Shape at line 1 column 8"},
  };
  // The column is that of the last character read of the offending part: in {"kind": "a", "kind":
  // "b"} the second key spans columns 15 to 20, so the duplicate is reported at 20.
  for (const auto& c : cases) EXPECT_EQ(split(c.text), "refused: " + c.refusal) << c.text;
  EXPECT_EQ(split(R"({"kind": "a", "kind": "b"})", false), "refused: duplicate field `kind`");
}

}  // namespace
}  // namespace kelmora::json
