/*
 * Checks the YAML reader that flow files pass through: how plain scalars get their type, what a
 * stream of documents yields, which input is refused, and how typed fields are read from a
 * mapping. Text is parsed into a list of YamlValue trees, and the accessors then look into one
 * tree. Much of the weight lies on the limits for input whose aliases or anchors would expand to
 * far more than its own size; these are checked by the message of the refusal.
 */
#include "batch/flow_yaml.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kelmora::batch {
namespace {

using Kind = YamlValue::Kind;

// A stream holding no document or several also yields the default value, without recording a
// failure here. Callers notice through their own checks, for instance when at(0) finds no entry
// and throws.
YamlValue only_document(const std::string& text) {
  auto documents = parse_yaml_documents(text);
  EXPECT_TRUE(documents.ok()) << text << ": " << (documents.ok() ? "" : documents.error());
  if (!documents.ok() || documents->size() != 1) return {};
  return documents->front();
}

// Types follow the YAML 1.2 core schema: `yes`, `off`, `0b101` and `1_000` are strings, which YAML
// 1.1 would read otherwise. Quotes or `!!str` force a string, while an unknown tag such as
// `!custom` changes nothing. An integer of 23 digits exceeds 64 bits and becomes a float.
TEST(FlowYaml, CoreSchemaScalarsAndQuoting) {
  struct Case {
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"~", Kind::Null},       {"null", Kind::Null},      {"", Kind::Null},         {"true", Kind::Bool},
      {"FALSE", Kind::Bool},   {"yes", Kind::String},     {"off", Kind::String},    {"y", Kind::String},
      {"42", Kind::Integer},   {"-7", Kind::Integer},     {"0x1F", Kind::Integer},  {"0o17", Kind::Integer},
      {"1.5", Kind::Float},    {"1e3", Kind::Float},      {".inf", Kind::Float},    {".NaN", Kind::Float},
      {"'42'", Kind::String},  {"\"true\"", Kind::String}, {"'null'", Kind::String}, {"!!str 42", Kind::String},
      {"!custom 42", Kind::Integer}, {"0b101", Kind::String}, {"1_000", Kind::String}, {"+12", Kind::Integer},
      {"99999999999999999999999", Kind::Float}, {"1.2.3", Kind::String}, {"50%, 25%", Kind::String},
  };
  for (const auto& c : cases) EXPECT_EQ(only_document("v: " + c.text).entries.at(0).second.kind, c.kind) << c.text;
  EXPECT_EQ(resolve_plain_scalar("0x1F").non_negative_integer(), 31u);
  // This is 2^64 - 1, the largest unsigned 64-bit value; it must come back exact, which a detour
  // through a double would not manage.
  EXPECT_EQ(resolve_plain_scalar("18446744073709551615").non_negative_integer(), 18446744073709551615u);
  EXPECT_FALSE(resolve_plain_scalar("-1").non_negative_integer().has_value());
  EXPECT_FALSE(resolve_plain_scalar("2.0").non_negative_integer().has_value());
  EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf").number));
}

// Entries are a list of pairs, so they keep the order of the text and may have a key that is
// itself a sequence. An alias becomes an equal value in its own place, so readers never have to
// resolve a reference.
TEST(FlowYaml, MappingsKeepDocumentOrderAndAliasesCopy) {
  const YamlValue doc = only_document("zeta: 1\nalpha: &a [x, y]\nmid: *a\n? [complex]\n: 3\n");
  ASSERT_EQ(doc.entries.size(), 4u);
  EXPECT_EQ(doc.entries[0].first.text, "zeta");
  EXPECT_EQ(doc.entries[1].first.text, "alpha");
  EXPECT_EQ(doc.entries[2].second, doc.entries[1].second);
  EXPECT_EQ(doc.entries[3].first.kind, Kind::Sequence);
  EXPECT_EQ(yaml_field(doc, "mid")->items.at(1).text, "y");
  EXPECT_EQ(yaml_field(doc, "Zeta"), nullptr);
}

// A text of comments alone holds no document, but a bare `---` opens one, and its value is null.
// Code that treats a flow as empty has to handle both.
TEST(FlowYaml, DocumentsOfAStream) {
  auto three = parse_yaml_documents("a: 1\n---\n- b\n---\n- c\n");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 3u);
  auto none = parse_yaml_documents("# only a comment\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto bare_marker = parse_yaml_documents("---\n");
  ASSERT_TRUE(bare_marker.ok());
  ASSERT_EQ(bare_marker->size(), 1u);
  EXPECT_TRUE(bare_marker->front().is_null());
}

TEST(FlowYaml, RefusesMalformedAndExplosiveInput) {
  const std::string cases[] = {
      "a: [1, 2\n",                // unclosed flow sequence
      "a: *missing\n",             // undefined alias
      ",a:*\nc ac*\n",             // a "," where a document starts: the parser would never advance
      "a: &x [*x]\n",              // alias into its own node
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const auto& text : cases) {
    auto documents = parse_yaml_documents(text);
    ASSERT_FALSE(documents.ok()) << text;
    EXPECT_FALSE(documents.error().empty());
  }
  // Nine levels of ten aliases each would be a thousand million values.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // Each level is a list of ten aliases to the level before it, so every pass multiplies the
    // number of values by ten while adding only a short line of text.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto exploded = parse_yaml_documents(bomb);
  ASSERT_FALSE(exploded.ok());
  EXPECT_NE(exploded.error().find("more than"), std::string::npos) << exploded.error();

  // Few values but much text: an alias counts the text it copies, before copying it.
  const std::string text(20000, 'A');
  auto aliases = [&](int uses) {
    std::string yaml = "x: &a \"" + text + "\"\ny: [";
    for (int i = 0; i < uses; ++i) yaml += i ? ", *a" : "*a";
    return yaml + "]\n";
  };
  // 99000 uses of 20000 bytes would be 1980000000 bytes, far above the limit of 16777216, although
  // the text itself stays below 600 kB.
  auto copied = parse_yaml_documents(aliases(99000));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "the flow expands to more than 16777216 bytes of YAML text");
  // Through a node that holds aliases: 8 copies of the text under `b`, `b` used 120 times.
  std::string nested_yaml = "x: &a [\"" + text + "\", b]\ny: &b [*a, *a, *a, *a, *a, *a, *a, *a]\nz: [*b";
  // The loop starts at 1 because the text already ends in the first `*b`. One `b` copies 8 * 20000
  // = 160000 bytes, and 120 of them make 19200000, which is over the limit.
  for (int i = 1; i < 120; ++i) nested_yaml += ", *b";
  auto nested = parse_yaml_documents(nested_yaml + "]\n");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "the flow expands to more than 16777216 bytes of YAML text");
  // The counterpart that must pass: 100 * 20000 = 2000000 bytes is within the limit, and all
  // hundred copies are delivered.
  auto within = parse_yaml_documents(aliases(100));
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_EQ(within->front().entries.at(1).second.items.size(), 100u);

  // No alias at all, but each anchor keeps a copy of its node: anchors nested 250 deep around
  // 1 MiB of text would hold 250 copies of it.
  std::string anchored = "x: ";
  // 250 levels are fewer than the 300 brackets refused above, and the message expected below shows
  // that the text limit, not the depth, stops this input.
  for (int i = 0; i < 250; ++i) anchored += "&n" + std::to_string(i) + " [";
  anchored += "\"" + std::string(1 << 20, 'A') + "\"" + std::string(250, ']') + "\n";
  auto kept = parse_yaml_documents(anchored);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "the flow expands to more than 16777216 bytes of YAML text");
}

// The accessors do not convert: a quoted '3', a negative number and 3.0 all yield nothing as an
// unsigned integer, just like a missing key. The `_or_field` variants accept a bare value or a
// mapping. Given an integer they return it; given a mapping, the unsigned one reads
// `charactersToErase`, here 9.
TEST(FlowYaml, FieldAccessors) {
  const YamlValue doc = only_document("s: text\nb: true\nq: '3'\nn: 3\nneg: -3\nf: 3.0\ncharactersToErase: 9\n1: one\n");
  EXPECT_EQ(yaml_string_field(doc, "s"), "text");
  EXPECT_FALSE(yaml_string_field(doc, "n").has_value());
  EXPECT_EQ(yaml_bool_field(doc, "b"), true);
  EXPECT_FALSE(yaml_bool_field(doc, "s").has_value());
  EXPECT_EQ(yaml_u64_field(doc, "n"), 3u);
  for (const char* key : {"q", "neg", "f", "missing"}) EXPECT_FALSE(yaml_u64_field(doc, key).has_value()) << key;
  EXPECT_EQ(yaml_u64_or_field(doc), 9u);
  EXPECT_EQ(yaml_u64_or_field(resolve_plain_scalar("6")), 6u);
  EXPECT_EQ(yaml_string_or_field(YamlValue::string("bare"), "s"), "bare");
  EXPECT_EQ(yaml_string_or_field(doc, "s"), "text");
  EXPECT_EQ(yaml_field(doc, "1"), nullptr);  // an integer key is not the string "1"
  EXPECT_EQ(yaml_field(YamlValue::string("s"), "s"), nullptr);
}

}  // namespace
}  // namespace kelmora::batch
