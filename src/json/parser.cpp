#include "json/parser.hpp"

#include <cassert>
#include <iterator>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/number_text.hpp"
#include "json/syntax_diagnosis.hpp"
#include "json/text_position.hpp"

namespace kelmora::json {
namespace {

// Hands the text to the tokenizer byte by byte and keeps count of how many bytes it has taken,
// so that each event can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* base, const char* at, std::size_t* consumed)
      : base_(base), at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_;
  const char* at_;
  std::size_t* consumed_;
};

// Builds the tree from the tokenizer's events. Containers under construction are reached
// through pointers into their parents; a parent only grows once its open child has closed.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed), positions_(text) {}

  bool null() { return scalar(Value::null(), consumed_); }
  bool boolean(bool b) { return scalar(Value::boolean(b), consumed_); }
  bool number_unsigned(std::uint64_t n) { return number(Value::unsigned_integer(n)); }
  // The tokenizer reads "-0" as the integer 0; it is the float -0.0.
  bool number_integer(std::int64_t n) { return number(n == 0 ? Value::floating(-0.0) : Value::signed_integer(n)); }
  bool number_float(double f, const std::string&) { return number(Value::floating(f)); }
  bool string(std::string& s) { return scalar(Value::string(std::move(s)), consumed_); }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object({}), Expect::FirstKeyOrEnd); }
  bool start_array(std::size_t) { return open(Value::array({}), Expect::FirstValueOrEnd); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    stack_.back().node->members().push_back(Member{std::move(name), positions_.at(consumed_), Value()});
    last_end_ = consumed_;
    expect_ = Expect::Colon;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    if (!error_) {
      error_ = diagnose_syntax_error(text_, last_end_, expect_, positions_);
      // The tokenizer and the diagnosis follow the same grammar; a fault the diagnosis cannot
      // find is a bug here.
      assert(error_.has_value());
      if (!error_) error_ = located("expected value", positions_.including(last_end_));
    }
    return false;
  }

  //! Starts with a fault that the tokenizer would not see.
  void fail(std::string message) { error_ = std::move(message); }

  std::optional<std::string>& error() { return error_; }
  Value& root() { return root_; }

 private:
  struct Frame {
    Value* node;
    Position begin;
  };

  // Offset of the token that follows the last one: whitespace, then a separator, then
  // whitespace again.
  std::size_t token_start() const {
    std::size_t i = last_end_;
    auto skip = [&] {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    };
    skip();
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
      ++i;
      skip();
    }
    return i;
  }

  Value& place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Value& parent = *stack_.back().node;
    if (parent.is_array()) return parent.items().emplace_back(std::move(value));
    return parent.members().back().value = std::move(value);
  }

  void after_value() {
    if (stack_.empty()) expect_ = Expect::End;
    else expect_ = stack_.back().node->is_array() ? Expect::ArrayCommaOrEnd : Expect::ObjectCommaOrEnd;
  }

  bool scalar(Value value, std::size_t end) {
    Position begin = positions_.at(token_start());
    value.set_span(begin, positions_.at(end));
    place(std::move(value));
    last_end_ = end;
    after_value();
    return true;
  }

  // The tokenizer has read one byte past a number; the number's own end is found in the text.
  // It splits "01" into two numbers, where a leading zero followed by a digit is one bad number.
  bool number(Value value) {
    std::size_t end = number_end(text_, token_start());
    if (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
      error_ = located("invalid number", positions_.including(end));
      return false;
    }
    return scalar(std::move(value), end);
  }

  bool open(Value container, Expect next) {
    std::size_t bracket = consumed_ - 1;
    if (stack_.size() >= max_nesting) {
      error_ = located("recursion limit exceeded", positions_.including(bracket));
      return false;
    }
    Position begin = positions_.at(bracket);
    Value& node = place(std::move(container));
    stack_.push_back(Frame{&node, begin});
    last_end_ = consumed_;
    expect_ = next;
    return true;
  }

  bool close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    frame.node->set_span(frame.begin, positions_.at(consumed_));
    last_end_ = consumed_;
    after_value();
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  TextPositions positions_;
  Value root_;
  std::vector<Frame> stack_;
  std::size_t last_end_ = 0;
  Expect expect_ = Expect::Value;
  std::optional<std::string> error_;
};

}  // namespace

error::Result<Value, ReadError> parse(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, consumed);
  // The tokenizer skips a leading byte order mark; a strict reader refuses it as a stray byte.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    TextPositions positions(text);
    builder.fail(diagnose_syntax_error(text, 0, Expect::Value, positions).value_or("expected value at line 1 column 1"));
  } else {
    CountingIterator first(text.data(), text.data(), &consumed);
    CountingIterator last(text.data(), text.data() + text.size(), &consumed);
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  }
  if (builder.error()) return ReadError{ReadError::Kind::Syntax, {}, std::move(*builder.error())};
  return std::move(builder.root());
}

}  // namespace kelmora::json
