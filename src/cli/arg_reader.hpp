#pragma once
// Reading a parsed command's options by identifier into typed fields: options by their long
// name in snake_case ("local_stream_fps"), positionals by their id. A value missing from
// the command line is read from the option's default text as if it had been typed. The first
// failure is kept; every later read is skipped, so the values read before it are dropped.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "cli/command_node.hpp"
#include "cli/parse_failure.hpp"
#include "cli/value_kinds.hpp"
#include "error/result.hpp"

namespace kelmora::cli {

class ArgReader {
 public:
  explicit ArgReader(const CommandNode& command) : command_(command) {}

  bool has_option(std::string_view id) const;

  bool flag(std::string_view id);

  //! Every value of a positional list or a repeatable option, in command-line order.
  std::vector<std::string> list(std::string_view id);

  //! An option that may stand alone: absent, present without a value, or with one.
  ThreeStateText three_state(std::string_view id);

  //! Refuses a line that gives both options.
  void conflict(std::string_view id, std::string_view other);

  //! The converted value when the option was given, else absent.
  template <class T>
  std::optional<T> optional(std::string_view id, Converter<T> convert) {
    if (failure_) return std::nullopt;
    auto raw = given(id);
    if (!raw) return std::nullopt;
    return converted(id, *raw, convert);
  }

  //! The converted value, or the default text converted; a missing-required-argument failure
  //! when there is neither.
  template <class T>
  T always(std::string_view id, Converter<T> convert) {
    if (failure_) return T{};
    auto raw = given(id);
    if (!raw) raw = default_text(id);
    if (!raw) {
      fail("the following required argument was not provided: " + std::string(id));
      return T{};
    }
    auto value = converted(id, *raw, convert);
    return value ? std::move(*value) : T{};
  }

  const std::optional<ParseFailure>& failure() const { return failure_; }

  template <class V>
  error::Result<V, ParseFailure> finish(V value) && {
    if (failure_) return std::move(*failure_);
    return value;
  }

 private:
  //! Asking for an identifier the command does not declare is a defect of the program.
  const Argument& option(std::string_view id) const;
  std::optional<std::string> given(std::string_view id) const;
  std::optional<std::string> default_text(std::string_view id) const;
  void fail(std::string message);
  void fail_invalid(std::string_view id, const std::string& raw, const InvalidValue& invalid);

  template <class T>
  std::optional<T> converted(std::string_view id, const std::string& raw, Converter<T> convert) {
    auto value = convert(raw);
    if (!value.ok()) {
      fail_invalid(id, raw, value.error());
      return std::nullopt;
    }
    return std::move(value).value();
  }

  const CommandNode& command_;
  std::optional<ParseFailure> failure_;
};

}  // namespace kelmora::cli
