#pragma once
// A free-form nlohmann value kept behind a pointer, so that a record holding one can be
// declared with only `json_fwd.hpp`. Copies are deep; equality is the library's.
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "json/decoder.hpp"

namespace kelmora::json {

class Held {
 public:
  Held();  //!< null
  Held(std::nullptr_t);
  Held(const nlohmann::json& value);
  Held(nlohmann::json&& value);
  Held(const char* text);
  Held(std::string text);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Held(I n) : Held(from_integer(static_cast<std::int64_t>(n), std::is_signed_v<I>, static_cast<std::uint64_t>(n))) {}

  Held(const Held& other);
  Held(Held&& other) noexcept;
  Held& operator=(const Held& other);
  Held& operator=(Held&& other) noexcept;
  ~Held();

  static Held empty_object();  //!< {}

  //! The value; null when nothing was set.
  const nlohmann::json& get() const;
  //! The value moved out; this one is null after.
  nlohmann::json take() &&;

  bool operator==(const Held& other) const;

 private:
  static Held from_integer(std::int64_t signed_value, bool is_signed, std::uint64_t unsigned_value);

  std::unique_ptr<nlohmann::json> value_;
};

//! Any JSON value, as `Decode<nlohmann::json>` reads it.
template <>
struct Decode<Held> {
  static bool decode(const Value& value, Held& out, Decoder& d);
};

}  // namespace kelmora::json
