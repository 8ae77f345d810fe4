/*
 * Reads the basic types whose rules need no template and turns a mismatch into one recorded error.
 * A rule that accepts a value fills `out` and returns true; one that rejects it returns the false
 * of `invalid_type`, which words the mismatch and ends in `fail`. `fail` joins the path as it
 * stands at that moment, so it has to run before the enclosing steps are popped.
 */
#include "json/decoder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/number_text.hpp"
#include "json/syntax_diagnosis.hpp"

namespace kelmora::json {
namespace {

// A string as a debugging display shows it: quoted, with quote, backslash and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20; UTF-8 sequences pass through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// What the value is, in the words of a type error.
std::string unexpected(const Value& value, bool null_as_unit) {
  switch (value.kind()) {
    case Value::Kind::Null: return null_as_unit ? "unit value" : "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
    case Value::Kind::Signed: return fmt::format("integer `{}`", value.as_signed());
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(value.as_float()));
    case Value::Kind::String: return "string " + debug_quoted(value.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// Type errors point after a scalar, but before the bracket of an array or object.
Position error_position(const Value& value) { return value.is_container() ? value.begin() : value.end(); }

}  // namespace

bool Decoder::fail(std::string_view message, Position at) {
  // The first error wins, so a caller that fails again while unwinding cannot replace the more
  // precise inner one.
  if (error_) return false;
  ReadError error{ReadError::Kind::Data, {}, positions_ ? located(message, at) : std::string(message)};
  bool named = false;
  // The path stays empty unless at least one step has a name. Otherwise all steps are joined,
  // unnamed ones as "?": field "devices", element 0, field "name" gives "devices.0.name".
  for (const auto& segment : path_) named = named || segment.named;
  if (named) {
    for (const auto& segment : path_) {
      if (!error.path.empty()) error.path += '.';
      error.path += segment.text;
    }
  }
  error_ = std::move(error);
  return false;
}

bool Decoder::invalid_type(const Value& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(value, null_as_unit_), expected), error_position(value));
}

bool Decoder::invalid_value(const Value& value, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected(value, null_as_unit_), expected), error_position(value));
}

bool Decode<bool>::decode(const Value& value, bool& out, Decoder& d) {
  if (value.kind() != Value::Kind::Bool) return d.invalid_type(value, "a boolean");
  out = value.as_bool();
  return true;
}

bool Decode<std::string>::decode(const Value& value, std::string& out, Decoder& d) {
  if (!value.is_string()) return d.invalid_type(value, "a string");
  out = value.as_string();
  return true;
}

bool Decode<std::filesystem::path>::decode(const Value& value, std::filesystem::path& out, Decoder& d) {
  if (!value.is_string()) return d.invalid_type(value, "path string");
  out = value.as_string();
  return true;
}

// Integers are accepted too; beyond 2^53 they may round, as 9007199254740993 becomes
// 9007199254740992.
bool Decode<double>::decode(const Value& value, double& out, Decoder& d) {
  switch (value.kind()) {
    case Value::Kind::Float: out = value.as_float(); return true;
    case Value::Kind::Unsigned: out = static_cast<double>(value.as_unsigned()); return true;
    case Value::Kind::Signed: out = static_cast<double>(value.as_signed()); return true;
    default: return d.invalid_type(value, "f64");
  }
}

// Accepts every kind of value, so it has no use for the decoder.
bool Decode<nlohmann::json>::decode(const Value& value, nlohmann::json& out, Decoder&) {
  out = value.to_nlohmann();
  return true;
}

}  // namespace kelmora::json
