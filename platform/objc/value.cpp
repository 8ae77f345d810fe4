/*
 * Turns a typed value into other forms: an object reference, a whole number, a double, log text,
 * or an equality result. The accessors probe the stored type through `get` and answer null or none
 * when no conversion applies. `description` switches on `kind()` and recurses through dictionary
 * values and the objects' own descriptions. Argument lists get a shared none value for indexes
 * past their end.
 */
#include "platform/objc/value.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/objc/object.hpp"

namespace kelmora::platform::objc {

// A null reference leaves the storage at its default, so `kind()` gives None and not an Object
// holding null.
Value::Value(ObjectRef v) {
  if (v) storage_ = std::move(v);
}

ObjectRef Value::object() const {
  auto* ref = get<ObjectRef>();
  return ref ? *ref : nullptr;
}

// A double gives none even when it is whole, so 2.0 is not read as 2.
std::optional<std::int64_t> Value::integer() const {
  if (auto* v = get<std::int64_t>()) return *v;
  if (auto* v = get<std::uint64_t>()) {
    // Unsigned values above 9223372036854775807 give none instead of wrapping to a negative
    // number.
    if (*v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*v);
    }
    return std::nullopt;
  }
  if (auto* v = get<bool>()) return *v ? 1 : 0;
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded, because a double has 53 bits of precision.
std::optional<double> Value::number() const {
  if (auto* v = get<double>()) return *v;
  if (auto* v = get<std::int64_t>()) return static_cast<double>(*v);
  if (auto* v = get<std::uint64_t>()) return static_cast<double>(*v);
  if (auto* v = get<bool>()) return *v ? 1.0 : 0.0;
  return std::nullopt;
}

std::string Value::description() const {
  // The kind is the index of the stored alternative, so within each case the matching `get` is
  // non-null and can be dereferenced.
  switch (kind()) {
    case Kind::None: return "(null)";
    case Kind::Bool: return *get<bool>() ? "1" : "0";
    case Kind::Int: return std::to_string(*get<std::int64_t>());
    case Kind::UInt: return std::to_string(*get<std::uint64_t>());
    case Kind::Double: return fmt::format("{}", *get<double>());
    case Kind::Size: return fmt::format("{{{}, {}}}", get<Size>()->width, get<Size>()->height);
    case Kind::Point: return fmt::format("{{{}, {}}}", get<Point>()->x, get<Point>()->y);
    case Kind::Rect: {
      const Rect& r = *get<Rect>();
      // Doubled braces print one brace: origin 1, 2 and size 3, 4 give "{{1, 2}, {3, 4}}".
      return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", r.origin.x, r.origin.y, r.size.width, r.size.height);
    }
    case Kind::String: return *get<std::string>();
    case Kind::Bytes: return fmt::format("<{} bytes>", get<Bytes>()->size());
    case Kind::Object: return object()->description();
    case Kind::Array: {
      std::string out = "(";
      for (const auto& item : *get<Array>()) {
        if (out.size() > 1) out += ", ";
        out += item ? item->description() : "(null)";
      }
      return out + ")";
    }
    case Kind::Dictionary: {
      std::string out = "{";
      // Each entry ends with "; ", the last one too: "{a = 1; b = 2; }". Keys come out in the
      // map's sorted order.
      for (const auto& [key, value] : *get<Dictionary>()) out += fmt::format("{} = {}; ", key, value.description());
      return out + "}";
    }
  }
  return {};
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::UInt: return "unsigned int";
    case Kind::Double: return "double";
    case Kind::Size: return "size";
    case Kind::Point: return "point";
    case Kind::Rect: return "rect";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
  }
  return "unknown";
}

bool operator==(const Value& a, const Value& b) {
  // The storage holds a shared pointer to the dictionary, so comparing storage would compare
  // addresses; this compares contents, recursing through nested values. Other kinds must match in
  // type as well, so signed 1 and unsigned 1 differ.
  if (a.kind() == Value::Kind::Dictionary && b.kind() == Value::Kind::Dictionary) {
    return *a.get<Dictionary>() == *b.get<Dictionary>();
  }
  return a.storage_ == b.storage_;
}

const Value& Args::operator[](std::size_t index) const {
  // Static, so the returned reference stays valid after the call.
  static const Value none;
  return index < values_.size() ? values_[index] : none;
}

}  // namespace kelmora::platform::objc
