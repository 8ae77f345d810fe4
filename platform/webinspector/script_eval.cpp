/*
 * Evaluates one expression while parsing it, without building a syntax tree. The parser descends
 * from additive through multiplicative and unary to primary, one level per operator precedence,
 * and the levels share a single read position that moves forward as tokens are consumed. Values
 * travel back up as ScriptValue results, and an error at one level is returned unchanged by those
 * above it. Dotted names are collected whole and passed to the caller's lookup, which supplies
 * what the page knows.
 */
#include "platform/webinspector/script_eval.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace kelmora::platform::webinspector {
namespace {

using Kind = ScriptValue::Kind;
using Outcome = error::Result<ScriptValue, ScriptError>;

// Bounds the recursion, so a long run of "(" or "-" in a script ends in an error instead of
// exhausting the native stack.
constexpr std::size_t kMaxNesting = 64;

ScriptValue number(double value) { return {.kind = Kind::Number, .number = value}; }

bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// Implicit conversion for arithmetic: true counts as 1, null as 0, undefined and objects as NaN.
double to_number(const ScriptValue& v) {
  switch (v.kind) {
    case Kind::Undefined: return std::numeric_limits<double>::quiet_NaN();
    case Kind::Null: return 0;
    case Kind::Boolean: return v.boolean ? 1 : 0;
    case Kind::Number: return v.number;
    case Kind::String: {
      std::string_view s = v.text;
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      if (s.empty()) return 0;
      double out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // The whole trimmed text has to be a number: " 12 " gives 12, while "12px" stops at "p" and
      // gives NaN.
      return ec == std::errc() && end == s.data() + s.size() ? out : std::numeric_limits<double>::quiet_NaN();
    }
    case Kind::Object: return std::numeric_limits<double>::quiet_NaN();
  }
  return 0;
}

bool truthy(const ScriptValue& v) {
  switch (v.kind) {
    case Kind::Undefined:
    case Kind::Null: return false;
    case Kind::Boolean: return v.boolean;
    // NaN compares unequal to 0, so it needs its own test to count as false.
    case Kind::Number: return v.number != 0 && !std::isnan(v.number);
    case Kind::String: return !v.text.empty();
    case Kind::Object: return true;
  }
  return false;
}

// Holds a view of the source and a reference to the lookup, so both must outlive the parser;
// evaluate_script uses it as a temporary within one call.
class Parser {
 public:
  Parser(std::string_view source, const PathLookup& lookup) : s_(source), lookup_(lookup) {}

  Outcome run() {
    skip_space();
    // A blank script is not an error; it evaluates to undefined.
    if (at_end()) return ScriptValue{};
    auto value = additive(0);
    if (!value.ok()) return value;
    skip_space();
    // Accepts one semicolon and then requires the end: "1;" gives 1, but "1;2" is an unexpected
    // token '2'.
    if (!at_end() && s_[i_] == ';') {
      ++i_;
      skip_space();
    }
    if (!at_end()) return unexpected();
    return value;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Reports the character at the current position, so callers must not step past the offending one
  // first.
  Outcome unexpected() const {
    if (at_end()) return ScriptError{"SyntaxError", "Unexpected end of script"};
    return ScriptError{"SyntaxError", "Unexpected token '" + std::string(1, s_[i_]) + "'"};
  }

  // Folds operands into value from left to right, which makes the operators left-associative: 5 -
  // 2 - 1 is (5 - 2) - 1 = 2.
  Outcome additive(std::size_t depth) {
    auto left = multiplicative(depth);
    if (!left.ok()) return left;
    ScriptValue value = std::move(*left);
    for (;;) {
      skip_space();
      if (at_end() || (s_[i_] != '+' && s_[i_] != '-')) return value;
      const char op = s_[i_++];
      auto right = multiplicative(depth);
      if (!right.ok()) return right;
      // The kinds are checked at each step, not once for the chain: 1 + 2 + "a" adds first and
      // gives "3a", while "a" + 1 + 2 gives "a12".
      if (op == '+' && (value.kind == Kind::String || right->kind == Kind::String || value.kind == Kind::Object ||
                        right->kind == Kind::Object)) {
        value = ScriptValue{.kind = Kind::String, .text = script_string(value) + script_string(*right)};
      } else {
        value = number(op == '+' ? to_number(value) + to_number(*right) : to_number(value) - to_number(*right));
      }
    }
  }

  Outcome multiplicative(std::size_t depth) {
    auto left = unary(depth);
    if (!left.ok()) return left;
    ScriptValue value = std::move(*left);
    for (;;) {
      skip_space();
      if (at_end() || (s_[i_] != '*' && s_[i_] != '/' && s_[i_] != '%')) return value;
      const char op = s_[i_++];
      auto right = unary(depth);
      if (!right.ok()) return right;
      const double a = to_number(value), b = to_number(*right);
      // fmod keeps the sign of the dividend, as the language's % does: -5 % 3 is -2.
      value = number(op == '*' ? a * b : op == '/' ? a / b : std::fmod(a, b));
    }
  }

  Outcome unary(std::size_t depth) {
    // Parentheses and prefix operators both come back through here with depth + 1, so this one
    // check covers both. Depth 64 still passes; 65 fails.
    if (depth > kMaxNesting) return ScriptError{"RangeError", "Maximum call stack size exceeded."};
    skip_space();
    if (!at_end() && (s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '!')) {
      const char op = s_[i_++];
      // Recursing into unary lets prefixes stack and binds them tighter than * and /: "!-1" first
      // forms -1, which is truthy, and gives false.
      auto operand = unary(depth + 1);
      if (!operand.ok()) return operand;
      if (op == '!') return ScriptValue{.kind = Kind::Boolean, .boolean = !truthy(*operand)};
      return number(op == '-' ? -to_number(*operand) : to_number(*operand));
    }
    return primary(depth);
  }

  Outcome primary(std::size_t depth) {
    skip_space();
    if (at_end()) return unexpected();
    const char c = s_[i_];
    if (c == '(') {
      ++i_;
      // Restarts at the lowest precedence, so a whole expression may stand inside the parentheses.
      auto inner = additive(depth + 1);
      if (!inner.ok()) return inner;
      skip_space();
      if (at_end() || s_[i_] != ')') return unexpected();
      ++i_;
      return inner;
    }
    if (c == '"' || c == '\'') return string_literal(c);
    if ((c >= '0' && c <= '9') || c == '.') return number_literal();
    if (is_identifier_start(c)) return path();
    return unexpected();
  }

  // Expects the position on the opening quote and leaves it after the closing one.
  Outcome string_literal(char quote) {
    ++i_;
    std::string text;
    while (!at_end() && s_[i_] != quote) {
      char c = s_[i_++];
      // A raw line break ends the literal with an error; one after a backslash is taken by the
      // escape branch below and kept.
      if (c == '\n') return ScriptError{"SyntaxError", "Unexpected EOF"};
      if (c == '\\' && !at_end()) {
        c = s_[i_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          default: break;
        }
      }
      text += c;
    }
    if (at_end()) return ScriptError{"SyntaxError", "Unexpected EOF"};
    ++i_;
    return ScriptValue{.kind = Kind::String, .text = std::move(text)};
  }

  // Scans digits and dots loosely and leaves judging the form to from_chars.
  Outcome number_literal() {
    const std::size_t start = i_;
    while (!at_end() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.')) ++i_;
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, value);
    // from_chars must consume all that was scanned. For "1.2.3" it stops after "1.2", so the
    // literal is refused; "1e" fails likewise, as its exponent has no digits.
    if (ec != std::errc() || end != s_.data() + i_) {
      i_ = start;
      return ScriptError{"SyntaxError", "No identifiers allowed directly after numeric literal"};
    }
    // Catches a name glued to a number, such as "3px".
    if (!at_end() && is_identifier_start(s_[i_])) return ScriptError{"SyntaxError", "No identifiers allowed directly after numeric literal"};
    return number(value);
  }

  // Gathers the name without the blanks around its dots, so "document . title" is looked up as
  // "document.title". dots holds the offset of each dot in full, which lets the code below cut out
  // any prefix.
  Outcome path() {
    std::string full;
    std::vector<std::size_t> dots;
    for (;;) {
      const std::size_t start = i_;
      while (!at_end() && is_identifier_char(s_[i_])) ++i_;
      full.append(s_.substr(start, i_ - start));
      skip_space();
      if (at_end() || s_[i_] != '.') break;
      ++i_;
      skip_space();
      if (at_end() || !is_identifier_start(s_[i_])) return unexpected();
      dots.push_back(full.size());
      full += '.';
    }
    // Literal words count only when they stand alone; in "a.true" the word is an ordinary property
    // name.
    if (dots.empty()) {
      if (full == "true" || full == "false") return ScriptValue{.kind = Kind::Boolean, .boolean = full == "true"};
      if (full == "null") return ScriptValue{.kind = Kind::Null};
      if (full == "undefined") return ScriptValue{};
      if (full == "NaN") return number(std::numeric_limits<double>::quiet_NaN());
      if (full == "Infinity") return number(std::numeric_limits<double>::infinity());
    }
    // The complete path is tried first, so shorter prefixes matter only once it names nothing.
    if (auto value = lookup_(full)) return *value;
    // The longest prefix that names something decides: its missing property is undefined, and
    // reading a property of that undefined is a TypeError.
    for (std::size_t n = dots.size(); n-- > 0;) {
      if (!lookup_(full.substr(0, dots[n]))) continue;
      if (n + 1 == dots.size()) return ScriptValue{};
      // The message ends at the property whose read fails. If only "a" is known in "a.b.c.d", a.b
      // is undefined and reading c from it fails, so the text names "a.b.c".
      const std::size_t failing = n + 2 < dots.size() ? dots[n + 2] : full.size();
      return ScriptError{"TypeError", "undefined is not an object (evaluating '" + full.substr(0, failing) + "')"};
    }
    // No prefix is known, so the first name itself is the missing variable.
    return ScriptError{"ReferenceError", "Can't find variable: " + full.substr(0, dots.empty() ? full.size() : dots[0])};
  }

  std::string_view s_;
  const PathLookup& lookup_;
  std::size_t i_ = 0;
};

}  // namespace

error::Result<ScriptValue, ScriptError> evaluate_script(std::string_view source, const PathLookup& lookup) {
  return Parser(source, lookup).run();
}

std::string script_string(const ScriptValue& value) {
  switch (value.kind) {
    case Kind::Undefined: return "undefined";
    case Kind::Null: return "null";
    case Kind::Boolean: return value.boolean ? "true" : "false";
    case Kind::String: return value.text;
    case Kind::Object: return "[object " + value.text + "]";
    case Kind::Number: {
      const double n = value.number;
      if (std::isnan(n)) return "NaN";
      if (std::isinf(n)) return n > 0 ? "Infinity" : "-Infinity";
      // Also covers negative zero, which to_chars would write as "-0".
      if (n == 0) return "0";
      char buffer[64];
      // Writes the shortest text that reads back as the same double, so 0.5 stays "0.5"; such text
      // fits well within 64 characters.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
      return std::string(buffer, end);
    }
  }
  return {};
}

}  // namespace kelmora::platform::webinspector
