#pragma once
// The document tree of the strict reader: integers, negative integers and floats kept apart,
// object members in document order (duplicates kept), and where each value sits in the text
// so that a payload reader can point at the offending value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::json {

//! A place in the text: line 1-based, column = bytes consumed on that line (0 before the first).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Member;

class Value {
 public:
  //! Unsigned: an integer written without a sign. Signed: a negative integer. Float: a number
  //! with a fraction or an exponent, an integer too large for 64 bits, or "-0".
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  static Value signed_integer(std::int64_t n);
  static Value floating(double f);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_container() const { return is_array() || is_object(); }

  //! Accessors for the matching kind (asserted).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  Array& items() { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }
  Object& members() { return std::get<Object>(data_); }

  //! The value of the last member named `key` (as a map would keep it), or null when absent
  //! or when this is not an object.
  const Value* find(std::string_view key) const;

  //! Where the value starts (before its first byte) and where it ends (after its last byte).
  Position begin() const { return begin_; }
  Position end() const { return end_; }
  void set_span(Position begin, Position end) {
    begin_ = begin;
    end_ = end;
  }

  //! Free-form copy; object keys end up sorted and a repeated key keeps its last value.
  nlohmann::json to_nlohmann() const;

  //! Structural equality; positions are not compared.
  bool operator==(const Value& other) const;

 private:
  template <class T>
  explicit Value(T v) : data_(std::move(v)) {}

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  Position begin_, end_;
};

struct Member {
  std::string key;
  Position key_end;  //!< after the closing quote of the key
  Value value;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

//! A free-form value as a document tree (object members in the value's own key order).
Value from_nlohmann(const nlohmann::json& value);

//! The value as a reader that keeps objects as maps sees it: every object's members sorted by
//! key in byte order, a key given more than once kept once with its last value.
Value map_ordered(const Value& value);

// Defined once Member is complete: each of them may destroy a whole tree.
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(b); }
inline Value Value::unsigned_integer(std::uint64_t n) { return Value(n); }
inline Value Value::signed_integer(std::int64_t n) { return Value(n); }
inline Value Value::floating(double f) { return Value(f); }
inline Value Value::string(std::string s) { return Value(std::move(s)); }
inline Value Value::array(Array items) { return Value(std::move(items)); }
inline Value Value::object(Object members) { return Value(std::move(members)); }

}  // namespace kelmora::json
