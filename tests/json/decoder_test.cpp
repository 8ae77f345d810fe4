/*
 * Turns JSON text into typed C++ values through `read` and checks both the values and the exact
 * wording of failures. The target types describe themselves with `json_schema` overloads, except
 * `Drawing`, whose `Decode` specialization reads a tag and then hands the same object to one of
 * two struct schemas. Text is parsed before it is decoded, so a syntax fault is reported ahead of
 * a bad value. The error tables feed one parameterized test, and their columns count the bytes
 * consumed on a line, so the first byte of a line ends at column 1.
 */
#include "json/decoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/schema.hpp"

namespace kelmora::json {
namespace {

enum class Mode { Auto, Host, Software };

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Mixes required, defaulted and optional members so that one object reaches each way a field can
// be declared. `label`, `ratio`, `offset` and `total` accept null or absence; `flag`, `endpoints`
// and `mode` accept absence and then keep their initializers.
struct Sample {
  std::string code;
  std::uint32_t count = 0;
  std::optional<std::string> label;
  // Starts as true so that a default left in place can be told from a value-initialized false.
  bool flag = true;
  std::vector<Endpoint> endpoints;
  Mode mode = Mode::Auto;
  std::optional<double> ratio;
  std::optional<std::int32_t> offset;
  std::optional<std::uint64_t> total;
};

// Lives in the same namespace as `Endpoint`, where argument-dependent lookup on `Tag<Endpoint>`
// finds it. The function-local static is built once, on the first call, so the returned reference
// stays valid for later callers.
const Struct<Endpoint>& json_schema(Tag<Endpoint>) {
  // `allow_array` also admits the positional form, with elements taken in the order of the
  // `required` calls: `["b", 443]` gives host "b" and port 443. Reordering the calls would change
  // what such arrays mean.
  static const auto schema =
      Struct<Endpoint>("Endpoint").required("host", &Endpoint::host).required("port", &Endpoint::port).allow_array();
  return schema;
}

const Enum<Mode>& json_schema(Tag<Mode>) {
  // The order of this list is also the order in which an unknown variant's message names the
  // choices.
  static const Enum<Mode> schema("Mode", {{"auto", Mode::Auto}, {"host", Mode::Host}, {"software", Mode::Software}});
  return schema;
}

const Struct<Sample>& json_schema(Tag<Sample>) {
  // Plain `auto` stores the schema by value, so it does not depend on the temporary that starts
  // the chain. The order of the calls matters too: with both `code` and `count` absent, `code` is
  // the one reported.
  static const auto schema = Struct<Sample>("Sample")
                                 .required("code", &Sample::code)
                                 .required("count", &Sample::count)
                                 .optional("label", &Sample::label)
                                 .defaulted("flag", &Sample::flag)
                                 .defaulted("endpoints", &Sample::endpoints)
                                 .defaulted("mode", &Sample::mode)
                                 .optional("ratio", &Sample::ratio)
                                 .optional("offset", &Sample::offset)
                                 .optional("total", &Sample::total);
  return schema;
}

// Members may come in another order than the schema's, here `count` before `code`, and an unknown
// key is skipped with its whole nested value.
TEST(Decode, ReadsDeclaredFieldsAndSkipsUnknownOnes) {
  auto sample = read<Sample>(R"({"extra": [1, {"deep": [null]}], "count": 7, "code": "c",
      "label": null, "endpoints": [{"host": "a", "port": 80}, ["b", 443]], "mode": "host", "ratio": 2,
      "offset": -5, "total": 18446744073709551615})");
  ASSERT_TRUE(sample.ok()) << sample.error().to_string();
  EXPECT_EQ(sample->code, "c");
  EXPECT_EQ(sample->count, 7u);
  // An explicit null on an optional member is accepted and leaves it empty, just as absence would.
  EXPECT_FALSE(sample->label.has_value());
  EXPECT_TRUE(sample->flag);  // absent: keeps its default
  ASSERT_EQ(sample->endpoints.size(), 2u);
  EXPECT_EQ(sample->endpoints[1].host, "b");
  EXPECT_EQ(sample->endpoints[1].port, 443);
  EXPECT_EQ(sample->mode, Mode::Host);
  // The integer `2` is accepted for a double. Comparing the optional itself makes an empty one
  // fail the check instead of being dereferenced.
  EXPECT_EQ(sample->ratio, 2.0);
  EXPECT_EQ(sample->offset, -5);
  // This is 2^64 - 1, the largest value of the field's type, and it must arrive without passing
  // through a double, which would round it.
  EXPECT_EQ(sample->total, 18446744073709551615ull);
}

// One row of the tables below: the input, the dotted path to the failing value, and the message
// without that path. An empty path means the fault belongs to the root object.
struct DataCase {
  std::string text;
  std::string path;
  std::string message;
};

class DataErrors : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataErrors, NameTheValueThePathAndThePosition) {
  auto result = read<Sample>(GetParam().text);
  // Stops here on unexpected success, because the lines below read the error.
  ASSERT_FALSE(result.ok()) << GetParam().text;
  EXPECT_EQ(result.error().kind, ReadError::Kind::Data);
  EXPECT_EQ(result.error().path, GetParam().path) << GetParam().text;
  EXPECT_EQ(result.error().message, GetParam().message) << GetParam().text;
}

// Scalars of the wrong type are located at their end and containers at their start: in `{"code":
// 5}` the 5 ends at column 10, while in `{"code": [1]}` the bracket opens after column 9. A
// duplicate is located at the end of the repeated key and belongs to the enclosing object, so its
// path is empty. Several rows leave out `count` on purpose of the order of checks: the bad member
// is reported before the missing one. A null is refused for `flag`, since a defaulted field is not
// a nullable one.
INSTANTIATE_TEST_SUITE_P(
    Fields, DataErrors,
    ::testing::Values(
        // Missing fields are reported at the object's end, in declaration order, after every member was read.
        DataCase{"{}", "", "missing field `code` at line 1 column 2"},
        DataCase{R"({"count": 1 } )", "", "missing field `code` at line 1 column 13"},
        DataCase{R"({"count": "x"})", "count", R"(invalid type: string "x", expected u32 at line 1 column 13)"},
        DataCase{R"({"code": "a", "count": 1, "code": "b"})", "", "duplicate field `code` at line 1 column 32"},
        DataCase{R"({"code": "a", "count": 1, "label": "x", "label": null})", "",
                 "duplicate field `label` at line 1 column 47"},
        DataCase{R"({"code": 5})", "code", "invalid type: integer `5`, expected a string at line 1 column 10"},
        DataCase{R"({"code": null})", "code", "invalid type: null, expected a string at line 1 column 13"},
        DataCase{R"({"code": true})", "code", "invalid type: boolean `true`, expected a string at line 1 column 13"},
        DataCase{R"({"code": [1]})", "code", "invalid type: sequence, expected a string at line 1 column 9"},
        DataCase{R"({"code": {}})", "code", "invalid type: map, expected a string at line 1 column 9"},
        DataCase{R"({"code": "a", "flag": null})", "flag", "invalid type: null, expected a boolean at line 1 column 26"},
        DataCase{R"({"code": "a", "endpoints": {}})", "endpoints",
                 "invalid type: map, expected a sequence at line 1 column 27"},
        DataCase{R"({"code": "a", "mode": "x"})", "mode",
                 "unknown variant `x`, expected one of `auto`, `host`, `software` at line 1 column 25"},
        DataCase{R"({"code": "a", "mode": 1})", "mode", "invalid type: integer `1`, expected enum Mode at line 1 column 23"},
        DataCase{R"("x")", "", R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
        DataCase{"[]", "", "invalid type: sequence, expected struct Sample at line 1 column 0"}));

// An integer outside the field's range is an invalid value, while a number held as floating point
// is an invalid type. `4294967296` is 2^32, one past u32, and stays an integer;
// `18446744073709551616` is 2^64, one past u64, so it has already become a double and is printed
// as its shortest round-trip digits. `-0` counts as floating point as well, which is why it fails
// for an unsigned field.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DataErrors,
    ::testing::Values(
        DataCase{R"({"code":"a","count":1.5})", "count", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        DataCase{R"({"code":"a","count":-1})", "count", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        DataCase{R"({"code":"a","count":4294967296})", "count",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        DataCase{R"({"code":"a","count":-0})", "count", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
        DataCase{R"({"code":"a","count":1e20})", "count",
                 "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 24"},
        DataCase{R"({"code":"a","count":2.5e-7})", "count",
                 "invalid type: floating point `0.00000025`, expected u32 at line 1 column 26"},
        DataCase{R"({"code":"a","count":1,"total":18446744073709551616})", "total",
                 "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 50"},
        DataCase{R"({"code":"a","count":1,"offset":2147483648})", "offset",
                 "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
        DataCase{R"({"code":"a","count":1,"offset":-2147483649})", "offset",
                 "invalid value: integer `-2147483649`, expected i32 at line 1 column 42"},
        DataCase{R"({"code":"a","count":1,"ratio":"1"})", "ratio", R"(invalid type: string "1", expected f64 at line 1 column 33)"}));

INSTANTIATE_TEST_SUITE_P(
    Nested, DataErrors,
    ::testing::Values(
        DataCase{R"({"code":"a","endpoints":[{"host":"h","port":1},{"host":"h","port":65536}]})", "endpoints.1.port",
                 "invalid value: integer `65536`, expected u16 at line 1 column 71"},
        DataCase{R"({"code":"a","endpoints":[{"port":1}]})", "endpoints.0", "missing field `host` at line 1 column 35"},
        DataCase{R"({"code":"a","endpoints":[[5, 1]]})", "endpoints.0.0",
                 "invalid type: integer `5`, expected a string at line 1 column 27"},
        DataCase{R"({"code":"a","endpoints":[["h"]]})", "endpoints.0",
                 "invalid length 1, expected struct Endpoint with 2 elements at line 1 column 30"},
        DataCase{R"({"code":"a","endpoints":[["h", 1, [2]]]})", "endpoints.0", "trailing characters at line 1 column 35"},
        DataCase{"{\"code\":\"a\",\"count\":\"a\\\"b\\n\\u0001\"}", "count",
                 R"(invalid type: string "a\"b\n\u{1}", expected u32 at line 1 column 34)"}));

// The text holds two faults: 5 is no string for `code`, and a comma precedes the brace. Only the
// comma is reported, at the brace in column 12, because parsing has to succeed before decoding
// starts.
TEST(Decode, SyntaxErrorsComeBeforeDataErrors) {
  auto result = read<Sample>(R"({"code": 5,})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ReadError::Kind::Syntax);
  EXPECT_EQ(result.error().to_string(), "trailing comma at line 1 column 12");
}

// `to_string` puts the path and a colon before the message only when the path is not empty.
TEST(Decode, PathPrefixOnlyForNamedSteps) {
  ReadError nested{ReadError::Kind::Data, "a.0", "missing field `x` at line 1 column 9"};
  EXPECT_EQ(nested.to_string(), "a.0: missing field `x` at line 1 column 9");
  Decoder d;
  Value v = Value::null();
  d.in_unnamed([&] { return d.invalid_type(v, "a string"); });
  EXPECT_EQ(d.take_error().to_string(), "invalid type: null, expected a string at line 1 column 0");
}

// Being scoped, the enumerators do not clash with the structs `Circle` and `Square` declared next.
enum class Shape { Circle, Square };
struct Circle {
  double radius = 0;
};
struct Square {
  double side = 0;
};
// Flattened result of two JSON shapes: `size` receives the radius or the side, and `shape` tells
// which.
struct Drawing {
  Shape shape = Shape::Circle;
  double size = 0;
};

const Enum<Shape>& json_schema(Tag<Shape>) {
  static const Enum<Shape> schema("Shape", {{"circle", Shape::Circle}, {"square", Shape::Square}});
  return schema;
}
const Struct<Circle>& json_schema(Tag<Circle>) {
  static const auto schema = Struct<Circle>("Circle").required("radius", &Circle::radius);
  return schema;
}
const Struct<Square>& json_schema(Tag<Square>) {
  static const auto schema = Struct<Square>("Square").required("side", &Square::side);
  return schema;
}

}  // namespace

// An explicit specialization has to stand in a namespace that encloses the primary template, so
// the unnamed namespace is closed before it and reopened after it.
template <>
struct Decode<Drawing> {
  static bool decode(const Value& value, Drawing& out, Decoder& d) {
    // Fills `out.shape` before the variant is read, so a later failure leaves `out` partly
    // written. The name "Drawing" serves the message for a value that is not an object.
    if (!read_tag(value, "type", json_schema(Tag<Shape>{}), out.shape, d, "Drawing")) return false;
    if (out.shape == Shape::Circle) {
      Circle c;
      // Decodes the same object a second time, now as the variant. Its `type` member is unknown to
      // the `Circle` schema and is therefore skipped, and a failure is already recorded in `d`, so
      // returning false is enough.
      if (!json_schema(Tag<Circle>{}).decode(value, c, d)) return false;
      out.size = c.radius;
    } else {
      Square s;
      if (!json_schema(Tag<Square>{}).decode(value, s, d)) return false;
      out.size = s.side;
    }
    return true;
  }
};

namespace {

TEST(Decode, TaggedObjectsPickTheirVariant) {
  // The tag comes after the field it governs, which works because the whole object is in memory
  // before the tag is looked up.
  auto square = read<Drawing>(R"({"side": 3, "type": "square"})");
  ASSERT_TRUE(square.ok()) << square.error().to_string();
  EXPECT_EQ(square->shape, Shape::Square);
  EXPECT_EQ(square->size, 3.0);

  // With two variants the message joins them by "or"; the three of `Mode` are listed after "one
  // of" instead. The tag's key becomes the path.
  auto unknown = read<Drawing>(R"({"type": "oval"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "type: unknown variant `oval`, expected `circle` or `square` at line 1 column 15");
  auto untagged = read<Drawing>(R"({"radius": 1})");
  ASSERT_FALSE(untagged.ok());
  EXPECT_EQ(untagged.error().to_string(), "missing field `type` at line 1 column 13");
  // `side` is no member of `Circle` and is ignored, so the fault is the absent `radius`, reported
  // at the closing brace.
  auto wrong_fields = read<Drawing>(R"({"type": "circle", "side": 1})");
  ASSERT_FALSE(wrong_fields.ok());
  EXPECT_EQ(wrong_fields.error().to_string(), "missing field `radius` at line 1 column 29");
  auto not_object = read<Drawing>("7");
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().to_string(), "invalid type: integer `7`, expected internally tagged enum Drawing at line 1 column 1");
}

}  // namespace
}  // namespace kelmora::json

namespace kelmora::json {
namespace {

struct Aliased {
  std::optional<std::string> kind;
  std::optional<std::string> name;
};

const Struct<Aliased>& json_schema(Tag<Aliased>) {
  // `alias` applies to the field declared just before it, so it has to follow `elementType`
  // directly; after `name` it would rename the wrong member.
  static const auto schema =
      Struct<Aliased>("Aliased").optional("elementType", &Aliased::kind).alias("type").optional("name", &Aliased::name);
  return schema;
}

// Both keys fill one field, so they share one duplicate check. Its message uses the declared name
// even when `type` itself is repeated, and a null counts as a use of the field.
TEST(DecodeAlias, EitherKeyReadsTheFieldAndTwoAreADuplicate) {
  for (const char* text : {R"({"type": "Button"})", R"({"elementType": "Button", "name": "n"})"}) {
    auto read_back = read<Aliased>(text);
    ASSERT_TRUE(read_back.ok()) << text;
    EXPECT_EQ(read_back->kind, "Button");
  }
  // `std::pair` deduces `const char*` for both literals, so rows of different lengths have the one
  // type that a braced list needs. Columns point to the end of the second key, for instance 20 in
  // the last row.
  for (auto [text, message] :
       {std::pair{R"({"type": "A", "elementType": "B"})", "duplicate field `elementType` at line 1 column 27"},
        std::pair{R"({"elementType": "A", "type": null})", "duplicate field `elementType` at line 1 column 27"},
        std::pair{R"({"type": "A", "type": "B"})", "duplicate field `elementType` at line 1 column 20"}}) {
    auto read_back = read<Aliased>(text);
    ASSERT_FALSE(read_back.ok()) << text;
    EXPECT_EQ(read_back.error().message, message);
  }
  auto wrong = read<Aliased>(R"({"type": 3})");
  ASSERT_FALSE(wrong.ok());
  // Unlike the duplicate message, the path keeps the key as the document spells it.
  EXPECT_EQ(wrong.error().path, "type");
}

}  // namespace
}  // namespace kelmora::json
