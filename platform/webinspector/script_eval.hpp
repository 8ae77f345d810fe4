#pragma once
// The page's script evaluator: enough of the language for an inspector console to ask a page
// simple things. Expressions of number, string, true, false, null and undefined literals, the
// operators + - * / % (unary - + !), parentheses, and dotted property paths (document.title),
// with an optional trailing ";". Paths are resolved by the caller; everything else is a
// SyntaxError.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::platform::webinspector {

struct ScriptValue {
  enum class Kind { Undefined, Null, Boolean, Number, String, Object };
  Kind kind = Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::string text = {};  //!< a string's value; an object's class name
  std::string description = {};  //!< an object's description ("#document")
};

//! A thrown error: its class ("SyntaxError", "ReferenceError", "TypeError") and message.
struct ScriptError {
  std::string class_name;
  std::string message;
};

//! What a dotted path names: a value, or nothing when the page has no such property. A path
//! whose parent is a known object but which names nothing is undefined (resolved here).
using PathLookup = std::function<std::optional<ScriptValue>(std::string_view path)>;

error::Result<ScriptValue, ScriptError> evaluate_script(std::string_view source, const PathLookup& lookup);

//! The value as the language's String() writes it ("2", "0.5", "NaN", "true", "null").
std::string script_string(const ScriptValue& value);

}  // namespace kelmora::platform::webinspector
