#include "cli/arg_reader.hpp"

#include <fmt/format.h>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {

bool ArgReader::has_option(std::string_view id) const {
  return command_.get_option_no_throw(long_option(id)) != nullptr;
}

const CLI::Option& ArgReader::option(std::string_view id) const {
  const CLI::Option* found = command_.get_option_no_throw(long_option(id));
  if (found == nullptr)
    throw std::logic_error(fmt::format("command '{}' declares no argument '{}'", command_.get_name(), id));
  return *found;
}

bool ArgReader::flag(std::string_view id) {
  if (failure_) return false;
  return option(id).count() > 0;
}

std::optional<std::string> ArgReader::given(std::string_view id) const {
  const CLI::Option& opt = option(id);
  if (opt.count() == 0 || opt.results().empty()) return std::nullopt;
  return opt.results().back();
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
