#include "cli/arg_reader.hpp"

#include <fmt/format.h>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {

namespace {

//! Options by their long name, positionals by their id.
const CLI::Option* find(const CLI::App& command, std::string_view id) {
  if (const CLI::Option* option = command.get_option_no_throw(long_option(id))) return option;
  const CLI::Option* positional = command.get_option_no_throw(std::string(id));
  return positional != nullptr && positional->get_positional() ? positional : nullptr;
}

//! A positional value as it was written.
std::string unmarked(const CLI::Option& option, const std::string& raw) {
  if (option.get_positional() && raw.starts_with(kValueMark)) return raw.substr(kValueMark.size());
  return raw;
}

}  // namespace

bool ArgReader::has_option(std::string_view id) const { return find(command_, id) != nullptr; }

const CLI::Option& ArgReader::option(std::string_view id) const {
  const CLI::Option* found = find(command_, id);
  if (found == nullptr)
    throw std::logic_error(fmt::format("command '{}' declares no argument '{}'", command_.get_name(), id));
  return *found;
}

bool ArgReader::flag(std::string_view id) {
  if (failure_) return false;
  return option(id).count() > 0;
}

std::vector<std::string> ArgReader::list(std::string_view id) {
  std::vector<std::string> values;
  if (failure_) return values;
  const CLI::Option& opt = option(id);
  for (const std::string& raw : opt.results()) {
    auto value = converted<std::string>(id, unmarked(opt, raw), to_text);
    if (!value) return {};
    values.push_back(std::move(*value));
  }
  return values;
}

ThreeStateText ArgReader::three_state(std::string_view id) {
  if (failure_) return std::nullopt;
  auto raw = given(id);
  if (!raw) return std::nullopt;
  if (!raw->starts_with(kValueMark)) return OptionalValueOption{};
  auto value = converted<std::string>(id, raw->substr(kValueMark.size()), to_text);
  if (!value) return std::nullopt;
  return OptionalValueOption{std::move(*value)};
}

void ArgReader::conflict(std::string_view id, std::string_view other) {
  if (failure_ || option(id).count() == 0 || option(other).count() == 0) return;
  fail(fmt::format("the argument '{}' cannot be used with '{}'", option_usage(option(id)), option_usage(option(other))));
}

std::optional<std::string> ArgReader::given(std::string_view id) const {
  const CLI::Option& opt = option(id);
  if (opt.count() == 0 || opt.results().empty()) return std::nullopt;
  return unmarked(opt, opt.results().back());
}

std::optional<std::string> ArgReader::default_text(std::string_view id) const {
  const CLI::Option& opt = option(id);
  if (opt.get_default_str().empty()) return std::nullopt;
  return opt.get_default_str();
}

void ArgReader::fail(std::string message) {
  if (!failure_) failure_ = ParseFailure{std::move(message), &command_};
}

void ArgReader::fail_invalid(std::string_view id, const std::string& raw, const InvalidValue& invalid) {
  fail(fmt::format("invalid value '{}' for '{}': {}", raw, option_usage(option(id)), invalid.reason));
}

}  // namespace kelmora::cli
