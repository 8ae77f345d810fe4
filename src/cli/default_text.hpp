#pragma once
// Defaults as the parser is given them. A typed default becomes text once, on the first
// request, and that same text is handed to every later build of the tree (help and parsing
// alike); the parser then reads it exactly as if it had been typed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <string>

#include "cli/value_sets.hpp"
#include "net/ip_address.hpp"

namespace kelmora::cli {

//! The default text of one option. Every option owns its own, also where several options
//! share a value.
class DefaultText {
 public:
  explicit DefaultText(std::function<std::string()> compute) : compute_(std::move(compute)) {}
  DefaultText(const DefaultText&) = delete;
  DefaultText& operator=(const DefaultText&) = delete;

  //! Computed on the first call; the same text (and the same object) afterwards.
  const std::string& text() const {
    std::call_once(once_, [this] { text_ = compute_(); });
    return text_;
  }

 private:
  std::function<std::string()> compute_;
  mutable std::once_flag once_;
  mutable std::string text_;
};

//! Unsigned integers: decimal digits, no sign, grouping or leading zeros ("4310", "0").
std::string decimal_default(std::uint64_t value);
//! The shortest text that reads back as `value`, never with an exponent, and without a
//! fraction when whole ("30", "1.5", "0").
std::string float_default(double value);
//! The standard text form of the address ("127.0.0.1").
std::string address_default(const net::IpAddress& address);
//! "true" or "false".
std::string flag_default(bool value);
//! A member's name, never an alias ("software", not "h264-software").
template <class E>
std::string member_default(E value) {
  return std::string(member_name(value));
}

}  // namespace kelmora::cli
