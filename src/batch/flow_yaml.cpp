#include "batch/flow_yaml.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace kelmora::batch {
namespace {

constexpr std::size_t kMaxDepth = 256;
constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

YamlValue integer_value(std::string_view digits, unsigned base, bool negative) {
  YamlValue v;
  std::uint64_t magnitude = 0;
  double approx = 0;
  bool overflow = false;
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(hex_value(c));
    approx = approx * base + d;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    else magnitude = magnitude * base + d;
  }
  if (overflow) {
    // Too wide for 64 bits: kept as its nearest float.
    v.kind = YamlValue::Kind::Float;
    v.number = negative ? -approx : approx;
    return v;
  }
  v.kind = YamlValue::Kind::Integer;
  v.magnitude = magnitude;
  v.negative = negative && magnitude != 0;
  v.number = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
  return v;
}

//! [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!point || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

//! A limit of the reader, raised from inside the YAML parser's callbacks.
struct ReadLimit {
  std::string message;
};

//! Builds values from the parser's events. Aliases are copied, and each use counts against the
//! value and text budgets by what it copies, as does the copy each anchor keeps of its node; an
//! alias into its own unfinished node is refused.
class Builder : public YAML::EventHandler {
 public:
  std::optional<YamlValue> take_document() { return std::exchange(document_, std::nullopt); }

  void OnDocumentStart(const YAML::Mark&) override { stack_.clear(); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { complete(YamlValue{}, anchor, Size{1, 0}); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end())
      throw ReadLimit{fmt::format("yaml-cpp: error at line {}, column {}: alias refers to its own unfinished node",
                                  mark.line + 1, mark.column + 1)};
    // Budgeted before the copy is made.
    count(found->second.values, found->second.bytes);
    complete(found->second.value, 0, {});
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // "!" marks a quoted (non-plain) scalar, "?" a plain one; any other tag is looked through.
    count(1, value.size());
    YamlValue v = tag == "!" || tag == kStringTag ? YamlValue::string(value) : resolve_plain_scalar(value);
    complete(std::move(v), anchor, {});
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Sequence, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(YamlValue::Kind::Mapping, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  //! What a value counts against the budgets: its values and its scalar text.
  struct Size {
    std::size_t values = 0, bytes = 0;
  };
  struct Anchored {
    YamlValue value;
    std::size_t values = 0, bytes = 0;
  };
  struct Frame {
    YamlValue value;
    std::optional<YamlValue> key;
    YAML::anchor_t anchor = 0;
    Size first;  //!< the running counts when the node opened
  };

  void count(std::size_t values, std::size_t bytes = 0) {
    total_ += values;
    bytes_ += bytes;
    check_budgets();
  }

  //! The copy an anchor keeps: budgeted like the values, but not part of any node's size, so an
  //! alias of a node that holds anchors counts only what it copies.
  void count_kept(Size size) {
    kept_values_ += size.values;
    kept_bytes_ += size.bytes;
    check_budgets();
  }

  void check_budgets() const {
    if (total_ + kept_values_ > kMaxYamlValues)
      throw ReadLimit{fmt::format("the flow expands to more than {} YAML values", kMaxYamlValues)};
    if (bytes_ + kept_bytes_ > kMaxYamlTextBytes)
      throw ReadLimit{fmt::format("the flow expands to more than {} bytes of YAML text", kMaxYamlTextBytes)};
  }

  void open(YamlValue::Kind kind, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) throw ReadLimit{fmt::format("the flow nests deeper than {} levels", kMaxDepth)};
    Frame frame;
    frame.first = {total_, bytes_};
    count(1);
    frame.value.kind = kind;
    frame.anchor = anchor;
    stack_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.key) frame.value.entries.emplace_back(std::move(*frame.key), YamlValue{});
    complete(std::move(frame.value), frame.anchor, {}, Size{total_ - frame.first.values, bytes_ - frame.first.bytes});
  }

  //! A finished value: counted (`counted`), remembered under its anchor with its whole size,
  //! and placed into its parent.
  void complete(YamlValue v, YAML::anchor_t anchor, Size counted, std::optional<Size> size = std::nullopt) {
    if (counted.values || counted.bytes) count(counted.values, counted.bytes);
    if (anchor) {
      const Size whole = size.value_or(Size{1, v.text.size()});
      // Budgeted before the copy is made.
      count_kept(whole);
      anchors_.insert_or_assign(anchor, Anchored{v, whole.values, whole.bytes});
    }
    if (stack_.empty()) {
      document_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_sequence()) {
      parent.value.items.push_back(std::move(v));
    } else if (!parent.key) {
      parent.key = std::move(v);
    } else {
      parent.value.entries.emplace_back(std::move(*parent.key), std::move(v));
      parent.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::optional<YamlValue> document_;
  std::size_t total_ = 0, bytes_ = 0;
  std::size_t kept_values_ = 0, kept_bytes_ = 0;  //!< what the anchors' copies hold
};

}  // namespace

YamlValue YamlValue::string(std::string text) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

std::optional<std::uint64_t> YamlValue::non_negative_integer() const {
  if (kind != Kind::Integer || negative) return std::nullopt;
  return magnitude;
}

namespace {

//! A plain scalar's value under the core schema, without its written text.
YamlValue plain_scalar_value(std::string_view s) {
  YamlValue v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = YamlValue::Kind::Bool;
    v.boolean = s.front() == 't' || s.front() == 'T';
    return v;
  }
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return integer_value(s.substr(2), 8, false);
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return integer_value(s.substr(2), 16, false);
  {
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_digit)) return integer_value(digits, 10, negative);
  }
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    v.kind = YamlValue::Kind::Float;
    v.number = negative ? -HUGE_VAL : HUGE_VAL;
    return v;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v.kind = YamlValue::Kind::Float;
    v.number = std::nan("");
    return v;
  }
  if (is_core_float(s)) {
    v.kind = YamlValue::Kind::Float;
    v.number = std::strtod(std::string(s).c_str(), nullptr);
    return v;
  }
  return YamlValue::string(std::string(s));
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view s) {
  YamlValue v = plain_scalar_value(s);
  if (!v.is_string() && !v.is_null()) v.text = std::string(s);
  return v;
}

error::Result<std::vector<YamlValue>, std::string> parse_yaml_documents(std::string_view text) {
  std::istringstream input{std::string(text)};
  std::vector<YamlValue> documents;
  try {
    YAML::Parser parser(input);
    Builder builder;
    // Every real document consumes input; more documents than bytes means the parser is stuck
    // on a token it neither reads nor refuses (a "," at the start of a document).
    while (parser.HandleNextDocument(builder)) {
      documents.push_back(builder.take_document().value_or(YamlValue{}));
      if (documents.size() > text.size() + 1)
        return std::string("yaml-cpp: error: unexpected `,` where a document should start");
    }
  } catch (const YAML::Exception& e) {
    return std::string(e.what());
  } catch (const ReadLimit& limit) {
    return limit.message;
  }
  return documents;
}

const YamlValue* yaml_field(const YamlValue& value, std::string_view key) {
  if (!value.is_mapping()) return nullptr;
  for (const auto& [k, v] : value.entries)
    if (k.is_string() && k.text == key) return &v;
  return nullptr;
}

std::optional<std::string> yaml_string_field(const YamlValue& value, std::string_view key) {
  const YamlValue* field = yaml_field(value, key);
  if (!field || !field->is_string()) return std::nullopt;
  return field->text;
}

std::optional<bool> yaml_bool_field(const YamlValue& value, std::string_view key) {
  const YamlValue* field = yaml_field(value, key);
  if (!field || field->kind != YamlValue::Kind::Bool) return std::nullopt;
  return field->boolean;
}

std::optional<std::string> yaml_string_or_field(const YamlValue& value, std::string_view key) {
  if (value.is_string()) return value.text;
  return yaml_string_field(value, key);
}

std::optional<std::uint64_t> yaml_u64_field(const YamlValue& value, std::string_view key) {
  const YamlValue* field = yaml_field(value, key);
  return field ? field->non_negative_integer() : std::nullopt;
}

std::optional<std::uint64_t> yaml_u64_or_field(const YamlValue& value) {
  if (auto n = value.non_negative_integer()) return n;
  return yaml_u64_field(value, "charactersToErase");
}

}  // namespace kelmora::batch
