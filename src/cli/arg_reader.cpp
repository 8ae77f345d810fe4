/*
 * Finds a parsed command's arguments by identifier and turns their stored strings into flags,
 * lists and text. The public reads return an empty result once a failure is held, so a caller can
 * read everything and check once at the end. Bad user input becomes that failure, while an
 * undeclared identifier throws.
 */
#include "cli/arg_reader.hpp"

#include <fmt/format.h>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {

namespace {

//! Options by their long name, positionals by their id.
const Argument* find(const CommandNode& command, std::string_view id) {
  // The leading "--" is cut off because has_long_name is given bare names.
  const std::string name = long_option(id).substr(2);
  for (const Argument& argument : command.arguments)
    if (!argument.positional() && argument.has_long_name(name)) return &argument;
  for (const Argument& argument : command.arguments)
    if (argument.positional() && argument.positional_id == id) return &argument;
  return nullptr;
}

//! A positional value as it was written.
std::string unmarked(const Argument& argument, const std::string& raw) {
  // Options keep their mark here, because three_state needs it to tell a bare option from one with
  // a value.
  if (argument.positional() && raw.starts_with(kValueMark)) return raw.substr(kValueMark.size());
  return raw;
}

}  // namespace

bool ArgReader::has_option(std::string_view id) const { return find(command_, id) != nullptr; }

const Argument& ArgReader::option(std::string_view id) const {
  const Argument* found = find(command_, id);
  if (found == nullptr)
    throw std::logic_error(fmt::format("command '{}' declares no argument '{}'", command_.word, id));
  return *found;
}

bool ArgReader::flag(std::string_view id) {
  if (failure_) return false;
  return option(id).count > 0;
}

std::vector<std::string> ArgReader::list(std::string_view id) {
  std::vector<std::string> values;
  if (failure_) return values;
  const Argument& opt = option(id);
  for (const std::string& raw : opt.values) {
    auto value = converted<std::string>(id, unmarked(opt, raw), to_text);
    // The failure is already recorded by `converted`, so the values gathered so far are dropped.
    if (!value) return {};
    values.push_back(std::move(*value));
  }
  return values;
}

ThreeStateText ArgReader::three_state(std::string_view id) {
  if (failure_) return std::nullopt;
  auto raw = given(id);
  if (!raw) return std::nullopt;
  // The walk writes a bare `--webcam` as an empty string and `--webcam=` as the mark alone, so the
  // mark, not emptiness, decides.
  if (!raw->starts_with(kValueMark)) return OptionalValueOption{};
  auto value = converted<std::string>(id, raw->substr(kValueMark.size()), to_text);
  if (!value) return std::nullopt;
  return OptionalValueOption{std::move(*value)};
}

void ArgReader::conflict(std::string_view id, std::string_view other) {
  if (failure_ || option(id).count == 0 || option(other).count == 0) return;
  fail(fmt::format("the argument '{}' cannot be used with '{}'", option_usage(option(id)), option_usage(option(other))));
}

std::optional<std::string> ArgReader::given(std::string_view id) const {
  const Argument& opt = option(id);
  // With several values the last one wins.
  if (opt.count == 0 || opt.values.empty()) return std::nullopt;
  return unmarked(opt, opt.values.back());
}

std::optional<std::string> ArgReader::default_text(std::string_view id) const {
  const Argument& opt = option(id);
  // An empty default counts as none, so `always` then reports a missing argument.
  if (opt.default_text.empty()) return std::nullopt;
  return opt.default_text;
}

void ArgReader::fail(std::string message) {
  // The failure points at the command node, which must outlive it.
  if (!failure_) failure_ = ParseFailure{std::move(message), &command_};
}

void ArgReader::fail_invalid(std::string_view id, const std::string& raw, const InvalidValue& invalid) {
  fail(fmt::format("invalid value '{}' for '{}': {}", raw, option_usage(option(id)), invalid.reason));
}

}  // namespace kelmora::cli
