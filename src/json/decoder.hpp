#pragma once
// Typed reading of a parsed document. A `Decoder` walks the tree, keeps the path of keys and
// indices it is in, and records the first mismatch as a data error whose message names the
// offending value and its position ("invalid type: integer `5`, expected a string at line 1
// column 10"). `Decode<T>` says how one C++ type is read; this header covers booleans,
// integers, doubles, strings, paths, optionals, vectors and free-form values. Structs and
// string enums declare themselves with `json::Struct` and `json::Enum` (json/schema.hpp).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "json/parser.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kelmora::json {

class Decoder {
 public:
  //! From here on errors carry no " at line L column C" (values read from entries that a
  //! reader set aside, away from the text they came from).
  void omit_positions() { positions_ = false; }
  //! Null is described as "unit value" instead of "null" (the words for a value read from an
  //! already parsed document rather than from the text).
  void describe_null_as_unit() { null_as_unit_ = true; }

  //! Records `message` (with " at line L column C") as the data error at the current path
  //! unless one is already recorded. Always false, so readers can `return d.fail(…)`.
  bool fail(std::string_view message, Position at);
  //! "invalid type: <what the value is>, expected <expected>", placed at the value.
  bool invalid_type(const Value& value, std::string_view expected);
  //! "invalid value: <what the value is>, expected <expected>", placed at the value.
  bool invalid_value(const Value& value, std::string_view expected);

  //! Runs `read()` (returning bool) one step deeper in the path.
  template <class F>
  bool in_field(std::string_view key, F&& read) {
    return step(Segment{std::string(key), true}, std::forward<F>(read));
  }
  template <class F>
  bool in_element(std::size_t index, F&& read) {
    return step(Segment{std::to_string(index), true}, std::forward<F>(read));
  }
  template <class F>
  bool in_unnamed(F&& read) {
    return step(Segment{"?", false}, std::forward<F>(read));
  }

  template <class T>
  bool decode(const Value& value, T& out);

  bool failed() const { return error_.has_value(); }
  //! The recorded error (asserted present).
  ReadError take_error() { return std::move(*error_); }

 private:
  struct Segment {
    std::string text;
    bool named;
  };

  template <class F>
  bool step(Segment segment, F&& read) {
    path_.push_back(std::move(segment));
    bool ok = read();
    path_.pop_back();
    return ok;
  }

  std::vector<Segment> path_;
  std::optional<ReadError> error_;
  bool positions_ = true;
  bool null_as_unit_ = false;
};

//! Selects the `json_schema` overload of a type.
template <class T>
struct Tag {};

//! How the value of a `T` is read. Specialise it for a type with its own rule; the primary
//! template serves every type that has a `json_schema(json::Tag<T>)` found by argument-
//! dependent lookup (a `json::Struct<T>` or a `json::Enum<T>`).
template <class T, class = void>
struct Decode {
  static bool decode(const Value& value, T& out, Decoder& d) { return json_schema(Tag<T>{}).decode(value, out, d); }
};

template <class T>
bool Decoder::decode(const Value& value, T& out) {
  return Decode<T>::decode(value, out, *this);
}

//! Reads `T` from a parsed value.
template <class T>
error::Result<T, ReadError> decode(const Value& value) {
  T out{};
  Decoder d;
  if (!d.decode(value, out)) return d.take_error();
  return out;
}

//! Parses `text` strictly and reads `T` from it.
template <class T>
error::Result<T, ReadError> read(std::string_view text) {
  auto value = parse(text);
  if (!value.ok()) return std::move(value).error();
  return decode<T>(*value);
}

// ---- built-in rules -------------------------------------------------------------------

template <>
struct Decode<bool> {
  static bool decode(const Value& value, bool& out, Decoder& d);
};

template <>
struct Decode<std::string> {
  static bool decode(const Value& value, std::string& out, Decoder& d);
};

template <>
struct Decode<std::filesystem::path> {
  static bool decode(const Value& value, std::filesystem::path& out, Decoder& d);
};

template <>
struct Decode<double> {
  static bool decode(const Value& value, double& out, Decoder& d);
};

//! Any JSON value, kept as it is.
template <>
struct Decode<Value> {
  static bool decode(const Value& value, Value& out, Decoder&) {
    out = value;
    return true;
  }
};

//! Any JSON value, as a free-form nlohmann value.
template <>
struct Decode<nlohmann::json> {
  static bool decode(const Value& value, nlohmann::json& out, Decoder& d);
};

namespace detail {
//! "u16", "i32", … : the expectation text of an integer type.
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}
}  // namespace detail

//! An integer written without fraction or exponent that fits `I`; `name` is the expected kind
//! in errors ("u64", or "usize" for a count read into a 64-bit integer).
template <class I>
bool decode_integer(const Value& value, I& out, Decoder& d, std::string_view name) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      if (value.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return d.invalid_value(value, name);
      out = static_cast<I>(value.as_unsigned());
      return true;
    case Value::Kind::Signed:
      if constexpr (std::is_signed_v<I>) {
        if (value.as_signed() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(value.as_signed());
          return true;
        }
      }
      return d.invalid_value(value, name);
    default:
      return d.invalid_type(value, name);
  }
}

template <class I>
struct Decode<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static bool decode(const Value& value, I& out, Decoder& d) {
    return decode_integer(value, out, d, detail::integer_name<I>());
  }
};

//! Null reads as none; anything else as the inner type.
template <class T>
struct Decode<std::optional<T>> {
  static bool decode(const Value& value, std::optional<T>& out, Decoder& d) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return d.decode(value, out.emplace());
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static bool decode(const Value& value, std::vector<T>& out, Decoder& d) {
    if (!value.is_array()) return d.invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.items().size());
    for (std::size_t i = 0; i < value.items().size(); ++i) {
      if (!d.in_element(i, [&] { return d.decode(value.items()[i], out.emplace_back()); })) return false;
    }
    return true;
  }
};

}  // namespace kelmora::json
