#pragma once
// YAML documents of flow files as plain values, with plain scalars resolved by the YAML 1.2
// core schema (null, true/false, integers, floats; `yes` stays a string) and quoted scalars
// always strings. Tags are dropped: a tagged node reads as the node beneath.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace kelmora::batch {

struct YamlValue {
  enum class Kind { Null, Bool, Integer, Float, String, Sequence, Mapping };

  Kind kind = Kind::Null;
  bool boolean = false;
  //! Integer: the magnitude and sign; a negative integer is not a non-negative one.
  std::uint64_t magnitude = 0;
  bool negative = false;
  double number = 0;  //!< Float (also set for integers)
  std::string text;   //!< String; for a plain boolean or number, the scalar as written
  std::vector<YamlValue> items;                           //!< Sequence
  std::vector<std::pair<YamlValue, YamlValue>> entries;   //!< Mapping, in document order

  static YamlValue string(std::string text);

  bool is_string() const { return kind == Kind::String; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_null() const { return kind == Kind::Null; }
  //! The value when it is an integer that is not negative.
  std::optional<std::uint64_t> non_negative_integer() const;

  bool operator==(const YamlValue&) const = default;
};

//! The most YAML values one stream may expand to; an alias counts every value it copies, an
//! anchor the values of the copy it keeps.
inline constexpr std::size_t kMaxYamlValues = 100000;
//! The most scalar text, in bytes, one stream may expand to; an alias counts the text it copies,
//! an anchor the text of the copy it keeps.
inline constexpr std::size_t kMaxYamlTextBytes = 16u << 20;

//! Every document of the stream, in order; the error is the YAML reader's message.
error::Result<std::vector<YamlValue>, std::string> parse_yaml_documents(std::string_view text);

//! A plain scalar's value under the core schema (with its written text).
YamlValue resolve_plain_scalar(std::string_view text);

//! The value of the mapping entry whose key is the string `key`; none for other values.
const YamlValue* yaml_field(const YamlValue& value, std::string_view key);
std::optional<std::string> yaml_string_field(const YamlValue& value, std::string_view key);
std::optional<bool> yaml_bool_field(const YamlValue& value, std::string_view key);
//! The value itself when it is a string, else its string field `key`.
std::optional<std::string> yaml_string_or_field(const YamlValue& value, std::string_view key);
//! The field `key` when it is a non-negative integer.
std::optional<std::uint64_t> yaml_u64_field(const YamlValue& value, std::string_view key);
//! The value itself when it is a non-negative integer, else its field "charactersToErase".
std::optional<std::uint64_t> yaml_u64_or_field(const YamlValue& value);

}  // namespace kelmora::batch
