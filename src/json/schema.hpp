#pragma once
// Declaring how a payload is read: its fields (required, optional or defaulted) or, for a
// string enum, its variant names. One declaration per type, found through `json_schema`:
//
//   struct Point { double x = 0; double y = 0; };
//   struct TouchPayload {
//     std::vector<Point> points;
//     Phase phase = Phase::Began;               // enum class Phase { Began, Ended };
//     std::optional<std::uint32_t> duration_ms;
//   };
//
//   inline const json::Struct<Point>& json_schema(json::Tag<Point>) {
//     static const auto schema = json::Struct<Point>("Point").required("x", &Point::x).required("y", &Point::y);
//     return schema;
//   }
//   inline const json::Enum<Phase>& json_schema(json::Tag<Phase>) {
//     static const json::Enum<Phase> schema("Phase", {{"began", Phase::Began}, {"ended", Phase::Ended}});
//     return schema;
//   }
//   inline const json::Struct<TouchPayload>& json_schema(json::Tag<TouchPayload>) {
//     static const auto schema = json::Struct<TouchPayload>("TouchPayload")
//                                    .required("points", &TouchPayload::points)
//                                    .defaulted("phase", &TouchPayload::phase)
//                                    .optional("durationMs", &TouchPayload::duration_ms);
//     return schema;
//   }
//
//   auto payload = json::read<TouchPayload>(R"({"points": [{"x": 1, "y": 2.5}]})");
//
// Members are visited in document order and unknown keys are skipped; a declared key seen
// twice is "duplicate field `k`", and once the object is read the first absent required field
// in declaration order is "missing field `k`". A field may also be read under an alias
// (`.alias("other")` after its declaration); the key and its aliases count as one field, so
// giving two of them is "duplicate field `k`" with the declared key. `required` fields must be present and not null;
// `optional` fields (a std::optional member) read absent or null as none; `defaulted` fields
// keep the member's initial value when absent. Define `json_schema` in the type's namespace
// (or in kelmora::json) so that lookup finds it.
//
// The same declaration writes a value back (`json::encode(v)`): required fields always,
// optional ones when they hold a value, defaulted ones when they differ from the initial value.
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/decoder.hpp"

namespace kelmora::json {

namespace detail {
template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;
template <class M>
inline constexpr bool is_vector = false;
template <class M>
inline constexpr bool is_vector<std::vector<M>> = true;

//! Whether `==` on M compiles (std::equality_comparable trusts the unconstrained `==` of the
//! standard containers).
template <class M>
constexpr bool comparable() {
  if constexpr (is_optional<M> || is_vector<M>) return comparable<typename M::value_type>();
  else return std::equality_comparable<M>;
}
}  // namespace detail

//! What `allow_array` does with more elements than fields: "trailing characters" at the first
//! extra element, or "invalid length N, expected M elements in sequence" (N the elements given).
enum class ArraySurplus { Trailing, Length };

template <class M>
Value encode(const M& value);

namespace detail {
//! Whether `json::encode` has a rule for `M`.
template <class M>
constexpr bool encodable() {
  if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || std::is_same_v<M, std::filesystem::path> ||
                std::is_same_v<M, Value> || std::is_same_v<M, nlohmann::json>) {
    return true;
  } else if constexpr (is_optional<M> || is_vector<M>) {
    return encodable<typename M::value_type>();
  } else {
    return requires(const M& m) { json_schema(Tag<M>{}).encode(m); };
  }
}
}  // namespace detail

template <class T>
class Struct {
 public:
  //! `name` is the type's name in errors: "invalid type: string \"x\", expected struct <name>".
  explicit Struct(std::string name) : name_(std::move(name)) {}

  template <class M>
  Struct& required(std::string key, M T::*member) {
    static_assert(!detail::is_optional<M>, "a std::optional member is declared with optional()");
    return add(std::move(key), Presence::Required, member);
  }
  template <class M>
  Struct& optional(std::string key, std::optional<M> T::*member) {
    return add(std::move(key), Presence::Optional, member);
  }
  template <class M>
  Struct& defaulted(std::string key, M T::*member) {
    return add(std::move(key), Presence::Defaulted, member);
  }
  //! An optional field whose value is read by `read(value, M&, Decoder&)` in place of
  //! `Decode<M>`; null is still none.
  template <class M, class R>
  Struct& optional(std::string key, std::optional<M> T::*member, R read) {
    fields_.push_back(Field{std::move(key), Presence::Optional,
                            [member, read](const Value& v, T& out, Decoder& d) {
                              if (v.is_null()) {
                                (out.*member).reset();
                                return true;
                              }
                              return read(v, (out.*member).emplace(), d);
                            },
                            writer(Presence::Optional, member)});
    return *this;
  }
  //! Also reads the field declared last under `key`.
  Struct& alias(std::string key) {
    fields_.back().aliases.push_back(std::move(key));
    return *this;
  }
  //! A check of the object form's members before its fields are read (for rules across
  //! members, such as keys that belong elsewhere); it fails through `d` and returns false.
  Struct& check_members(std::function<bool(const Value& object, Decoder& d)> check) {
    check_ = std::move(check);
    return *this;
  }
  //! Also accept the struct as an array of its field values in declaration order.
  Struct& allow_array(ArraySurplus surplus = ArraySurplus::Trailing) {
    allow_array_ = true;
    surplus_ = surplus;
    return *this;
  }

  bool decode(const Value& value, T& out, Decoder& d) const {
    if (value.is_object()) return decode_object(value, out, d);
    if (value.is_array() && allow_array_) return decode_array(value, out, d);
    return d.invalid_type(value, "struct " + name_);
  }

  //! The object of the fields to write (see the header comment), in declaration order; a field
  //! of a type without a writing rule is left out.
  Value encode(const T& value) const {
    Value::Object members;
    for (const auto& field : fields_) {
      if (!field.write) continue;
      if (auto v = field.write(value)) members.push_back(Member{field.key, {}, std::move(*v)});
    }
    return Value::object(std::move(members));
  }

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    std::function<bool(const Value&, T&, Decoder&)> read;
    std::function<std::optional<Value>(const T&)> write;
    std::vector<std::string> aliases = {};
    bool named(std::string_view k) const {
      if (k == key) return true;
      for (const auto& a : aliases)
        if (k == a) return true;
      return false;
    }
  };

  template <class M>
  Struct& add(std::string key, Presence presence, M T::*member) {
    fields_.push_back(Field{std::move(key), presence,
                            [member](const Value& v, T& out, Decoder& d) { return d.decode(v, out.*member); },
                            writer(presence, member)});
    return *this;
  }

  template <class M>
  static std::function<std::optional<Value>(const T&)> writer(Presence presence, M T::*member) {
    if constexpr (!detail::encodable<M>()) return {};
    else return [presence, member](const T& in) -> std::optional<Value> {
      const M& v = in.*member;
      if constexpr (detail::is_optional<M>) {
        if (presence == Presence::Optional && !v) return std::nullopt;
      }
      if constexpr (detail::comparable<M>() && std::is_default_constructible_v<T>) {
        if (presence == Presence::Defaulted && v == T{}.*member) return std::nullopt;
      }
      return json::encode(v);
    };
  }

  bool decode_object(const Value& value, T& out, Decoder& d) const {
    if (check_ && !check_(value, d)) return false;
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& member : value.members()) {
      std::size_t i = 0;
      while (i < fields_.size() && !fields_[i].named(member.key)) ++i;
      if (i == fields_.size()) continue;
      if (seen[i]) return d.fail(fmt::format("duplicate field `{}`", fields_[i].key), member.key_end);
      seen[i] = true;
      if (!d.in_field(member.key, [&] { return fields_[i].read(member.value, out, d); })) return false;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required)
        return d.fail(fmt::format("missing field `{}`", fields_[i].key), value.end());
    }
    return true;
  }

  bool decode_array(const Value& value, T& out, Decoder& d) const {
    const auto& items = value.items();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= items.size()) {
        if (fields_[i].presence == Presence::Defaulted) continue;
        // The elements given: fewer than `i` when a defaulted field before was left out.
        return d.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", items.size(), name_,
                                  fields_.size(),
                                  fields_.size() == 1 ? "" : "s"),
                      value.end());
      }
      if (!d.in_element(i, [&] { return fields_[i].read(items[i], out, d); })) return false;
    }
    if (items.size() > fields_.size() && surplus_ == ArraySurplus::Length) {
      return d.fail(fmt::format("invalid length {}, expected {} element{} in sequence", items.size(), fields_.size(),
                                fields_.size() == 1 ? "" : "s"),
                    value.end());
    }
    if (items.size() > fields_.size()) {
      Position extra = items[fields_.size()].begin();
      return d.fail("trailing characters", Position{extra.line, extra.column + 1});
    }
    return true;
  }

  std::string name_;
  std::vector<Field> fields_;
  std::function<bool(const Value&, Decoder&)> check_;
  bool allow_array_ = false;
  ArraySurplus surplus_ = ArraySurplus::Trailing;
};

//! A C++ enum read from one of a fixed set of strings.
template <class E>
class Enum {
 public:
  Enum(std::string name, std::initializer_list<std::pair<std::string_view, E>> variants) : name_(std::move(name)) {
    for (const auto& [text, value] : variants) variants_.emplace_back(std::string(text), value);
  }

  bool decode(const Value& value, E& out, Decoder& d) const {
    if (!value.is_string()) return d.invalid_type(value, "enum " + name_);
    for (const auto& [name, variant] : variants_) {
      if (name == value.as_string()) {
        out = variant;
        return true;
      }
    }
    return d.fail(unknown_variant(value.as_string()), value.end());
  }

  //! The variant named exactly `text`, if any.
  std::optional<E> find(std::string_view text) const {
    for (const auto& [name, variant] : variants_)
      if (name == text) return variant;
    return std::nullopt;
  }

  Value encode(E value) const { return Value::string(std::string(text(value))); }

  //! The names with their values, in declaration order.
  const std::vector<std::pair<std::string, E>>& variants() const { return variants_; }

  //! The string of a variant (empty for a value that is not declared).
  std::string_view text(E value) const {
    for (const auto& [name, variant] : variants_)
      if (variant == value) return name;
    return {};
  }

  //! "unknown variant `x`, expected `a`", "… expected `a` or `b`", "… expected one of `a`, `b`, `c`".
  std::string unknown_variant(std::string_view text) const {
    std::string out = fmt::format("unknown variant `{}`, ", text);
    if (variants_.empty()) return out + "there are no variants";
    out += "expected ";
    if (variants_.size() == 1) return out + fmt::format("`{}`", variants_[0].first);
    if (variants_.size() == 2) return out + fmt::format("`{}` or `{}`", variants_[0].first, variants_[1].first);
    out += "one of ";
    for (std::size_t i = 0; i < variants_.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", variants_[i].first);
    return out;
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, E>> variants_;
};

//! Reads the tag of an object whose other members depend on it (`{"type": "tap", …}`): the
//! first `key` member is read with `variants`, a second one is a duplicate field, none at all
//! is a missing field. The caller then reads the rest of the object for that variant; the tag
//! key is unknown to the variant's own struct and skipped there.
template <class E>
bool read_tag(const Value& object, std::string_view key, const Enum<E>& variants, E& out, Decoder& d,
              std::string_view name) {
  if (!object.is_object()) return d.invalid_type(object, fmt::format("internally tagged enum {}", name));
  const Member* tag = nullptr;
  for (const auto& member : object.members()) {
    if (member.key != key) continue;
    if (tag) return d.fail(fmt::format("duplicate field `{}`", key), member.key_end);
    tag = &member;
    if (!d.in_field(key, [&] { return variants.decode(member.value, out, d); })) return false;
  }
  if (!tag) return d.fail(fmt::format("missing field `{}`", key), object.end());
  return true;
}

//! A value as the matching reader takes it back: integers unsigned when not negative, paths
//! and strings as strings, optionals as null or their value, vectors as arrays, and types with
//! a `json_schema` through their declaration.
template <class M>
Value encode(const M& value) {
  if constexpr (std::is_same_v<M, bool>) {
    return Value::boolean(value);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      if (value < 0) return Value::signed_integer(value);
    }
    return Value::unsigned_integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<M>) {
    return Value::floating(static_cast<double>(value));
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value::string(value);
  } else if constexpr (std::is_same_v<M, std::filesystem::path>) {
    return Value::string(value.string());
  } else if constexpr (std::is_same_v<M, Value>) {
    return value;
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return from_nlohmann(value);
  } else if constexpr (detail::is_optional<M>) {
    return value ? json::encode(*value) : Value::null();
  } else if constexpr (detail::is_vector<M>) {
    Value::Array items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(json::encode(item));
    return Value::array(std::move(items));
  } else {
    return json_schema(Tag<M>{}).encode(value);
  }
}

}  // namespace kelmora::json
