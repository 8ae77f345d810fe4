/*
 * Checks how a Value picks its kind from the constructor argument, where its numeric reads
 * convert, and what equality means once values are nested. The first two tests walk tables of
 * cases and print the value's description when a row fails. The last one builds dictionaries
 * around instances of a small class to separate equal content from the same object.
 */
#include "platform/objc/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/objc/class.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::platform::objc {
namespace {

TEST(Value, ConstructorsPickTheKindThatFitsTheArgument) {
  struct Case {
    Value value;
    Value::Kind kind;
  };
  // A null pointer and an empty ObjectRef both end up as None. A string literal must give String
  // although a pointer also converts to bool, and true must stay Bool rather than become Int.
  const Case cases[] = {
      {Value(), Value::Kind::None},
      {Value(nullptr), Value::Kind::None},
      {Value(ObjectRef()), Value::Kind::None},
      {Value(true), Value::Kind::Bool},
      {Value(3), Value::Kind::Int},
      {Value(std::int64_t{-3}), Value::Kind::Int},
      {Value(3u), Value::Kind::UInt},
      {Value(std::size_t{3}), Value::Kind::UInt},
      {Value(2.5), Value::Kind::Double},
      {Value("text"), Value::Kind::String},
      {Value(Size{1, 2}), Value::Kind::Size},
      {Value(Rect{{1, 2}, {3, 4}}), Value::Kind::Rect},
      {Value(Bytes{1, 2}), Value::Kind::Bytes},
      {Value(Array{}), Value::Kind::Array},
      {Value(Dictionary{}), Value::Kind::Dictionary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << c.value.description();
  }
}

TEST(Value, NumericReadsConvertOnlyWhereTheValueFits) {
  struct Case {
    Value value;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
  };
  // The largest uint64, 2^64 - 1, does not fit int64, so integer() is empty, while number() gives
  // the nearest double. 1.5 is not truncated to 1, and the text "1" is not parsed.
  const Case cases[] = {
      {Value(-4), -4, -4.0},
      {Value(std::uint64_t{7}), 7, 7.0},
      {Value(std::numeric_limits<std::uint64_t>::max()), std::nullopt, 18446744073709551615.0},
      {Value(true), 1, 1.0},
      {Value(1.5), std::nullopt, 1.5},
      {Value("1"), std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.integer(), c.integer) << c.value.description();
    EXPECT_EQ(c.value.number(), c.number) << c.value.description();
  }
}

TEST(Value, DictionariesCompareByContentAndObjectsByIdentity) {
  auto cls = Class::create("Thing");
  auto a = cls->alloc();
  auto b = cls->alloc();
  Value first(Dictionary{{"0", Value(Array{a})}, {"name", Value("x")}});
  Value same(Dictionary{{"0", Value(Array{a})}, {"name", Value("x")}});
  // Differs from the first only in holding b, another instance of the same class.
  Value other(Dictionary{{"0", Value(Array{b})}, {"name", Value("x")}});
  EXPECT_EQ(first, same);
  EXPECT_NE(first, other);
  EXPECT_EQ(first.get<Dictionary>()->at("name").get<std::string>()->c_str(), std::string("x"));
  EXPECT_EQ(Value(a).object(), a);
  EXPECT_EQ(Value("x").object(), nullptr);
  // A typed read of the wrong kind gives a null pointer, so callers must test it before
  // dereferencing.
  EXPECT_EQ(Value(1).get<std::string>(), nullptr);
}

}  // namespace
}  // namespace kelmora::platform::objc
