#pragma once
// The small typed values that selectors take and return: none, bool, signed and unsigned
// 64-bit integers, double, size, point, rect, text, bytes, an object, an array of objects and
// a dictionary from text to values. Values are cheap to copy: objects are shared references
// and a dictionary is shared and immutable once inside a value.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelmora::platform::objc {

class Object;
class Value;

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
using ObjectRef = std::shared_ptr<Object>;
using Array = std::vector<ObjectRef>;
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { None, Bool, Int, UInt, Double, Size, Point, Rect, String, Bytes, Object, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : storage_(v) {}
  template <std::signed_integral T>
  Value(T v) : storage_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : storage_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : storage_(v) {}
  Value(Size v) : storage_(v) {}
  Value(Point v) : storage_(v) {}
  Value(Rect v) : storage_(v) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(Bytes v) : storage_(std::move(v)) {}
  //! A null reference is the none value.
  Value(ObjectRef v);
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::make_shared<const Dictionary>(std::move(v))) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_none() const { return kind() == Kind::None; }

  //! The stored value when it is of type `T` (one of the types above), else null.
  template <class T>
  const T* get() const {
    if constexpr (std::is_same_v<T, Dictionary>) {
      auto* shared = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
      return shared ? shared->get() : nullptr;
    } else {
      return std::get_if<T>(&storage_);
    }
  }

  //! The object, or null when this is not one.
  ObjectRef object() const;
  //! A signed integer from Int, UInt (when it fits) or Bool.
  std::optional<std::int64_t> integer() const;
  //! A double from any of the numeric kinds.
  std::optional<double> number() const;

  //! Short text for logs: numbers and text as such, "{w, h}", "(a, b)", "{key = value; …}", an
  //! object's description, "(null)" for none.
  std::string description() const;

  //! Kind name for messages ("string", "object", …).
  static std::string_view kind_name(Kind kind);

  //! Deep for dictionaries; objects compare by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Size, Point, Rect, std::string,
               Bytes, ObjectRef, Array, std::shared_ptr<const Dictionary>>
      storage_;
};

//! The arguments of one message: indexing past the end gives the none value.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Value> values) : values_(values) {}
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t index) const;

 private:
  std::vector<Value> values_;
};

}  // namespace kelmora::platform::objc
