/*
 * Keeps an optional heap-allocated JSON value in which an empty pointer stands for null. Reads and
 * comparisons go through get(), so a default-constructed Held equals one that holds an explicit
 * JSON null. The special members are defined here because unique_ptr needs the complete nlohmann
 * type to destroy it.
 */
#include "json/held.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::json {

Held::Held() = default;
Held::Held(std::nullptr_t) {}
Held::Held(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Held::Held(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Held::Held(const char* text) : value_(std::make_unique<nlohmann::json>(text)) {}
Held::Held(std::string text) : value_(std::make_unique<nlohmann::json>(std::move(text))) {}
Held::Held(const Held& other) : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
Held::Held(Held&& other) noexcept = default;
Held& Held::operator=(const Held& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
Held& Held::operator=(Held&& other) noexcept = default;
Held::~Held() = default;

// Both integer arguments carry the same number, cast two ways; the flag picks the faithful one.
// The largest uint64 arrives as -1 and 18446744073709551615, and the latter is kept.
Held Held::from_integer(std::int64_t signed_value, bool is_signed, std::uint64_t unsigned_value) {
  // As nlohmann stores the integer it is given: signed types as signed, unsigned as unsigned.
  return is_signed ? Held(nlohmann::json(signed_value)) : Held(nlohmann::json(unsigned_value));
}

Held Held::empty_object() { return Held(nlohmann::json::object()); }

const nlohmann::json& Held::get() const {
  static const nlohmann::json null;
  return value_ ? *value_ : null;
}

nlohmann::json Held::take() && {
  if (!value_) return nullptr;
  // Moving out leaves the pointer set, so the reset is what makes get() report null afterwards.
  auto out = std::move(*value_);
  value_.reset();
  return out;
}

bool Held::operator==(const Held& other) const { return get() == other.get(); }

bool Decode<Held>::decode(const Value& value, Held& out, Decoder& d) {
  nlohmann::json read;
  if (!Decode<nlohmann::json>::decode(value, read, d)) return false;
  out = Held(std::move(read));
  return true;
}

}  // namespace kelmora::json
