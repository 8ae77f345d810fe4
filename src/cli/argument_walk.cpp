#include "cli/argument_walk.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/help_page.hpp"
#include "cli/option_declaration.hpp"

namespace kelmora::cli {
namespace {

using Kind = WalkResult::Kind;

const CLI::App* find_subcommand(const CLI::App& command, const std::string& word) {
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }))
    if (sub->check_name(word)) return sub;
  return nullptr;
}

bool has_subcommands(const CLI::App& command) {
  return !command.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty();
}

std::vector<const CLI::Option*> positionals_of(const CLI::App& command) {
  return command.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

//! How many positional values the command takes in all.
std::size_t positional_capacity(const CLI::App& command) {
  std::size_t capacity = 0;
  for (const CLI::Option* positional : positionals_of(command))
    capacity += static_cast<std::size_t>(positional->get_items_expected_max());
  return capacity;
}

const CLI::Option* find_long(const CLI::App& command, const std::string& name) {
  for (const CLI::Option* option : command.get_options())
    if (option->check_lname(name)) return option;
  return nullptr;
}

const CLI::Option* find_short(const CLI::App& command, char name) {
  for (const CLI::Option* option : command.get_options())
    if (option->check_sname(std::string(1, name))) return option;
  return nullptr;
}

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

bool begins_with_hyphen(const std::string& arg) { return !arg.empty() && arg.front() == '-'; }

class Walk {
 public:
  Walk(const CLI::App& root, const std::vector<std::string>& args) : command_(&root), chain_{&root}, args_(args) {}

  WalkResult run() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (positional_only_) {
        if (auto end = positional(arg)) return *end;
      } else if (arg == "--") {
        positional_only_ = true;
      } else if (arg.size() > 2 && arg.starts_with("--")) {
        if (auto end = long_option(arg)) return *end;
      } else if (arg.size() > 1 && arg.front() == '-') {
        if (auto end = short_cluster(arg)) return *end;
      } else if (begins_with_hyphen(arg)) {
        return fail(fmt::format("unexpected argument '{}' found", arg));
      } else if (has_subcommands(*command_)) {
        const CLI::App* sub = find_subcommand(*command_, arg);
        if (sub == nullptr) return fail(fmt::format("unrecognized subcommand '{}'", arg));
        if (is_help_command(*sub)) return help(*command_);
        out_.push_back(arg);
        chain_.push_back(sub);
        command_ = sub;
        positionals_given_ = 0;
        entered_at_ = i_ + 1;
      } else if (auto end = positional(arg)) {
        return *end;
      }
    }
    if (has_subcommands(*command_)) {
      if (entered_at_ == args_.size()) return {Kind::BareCommand, command_, {}, {}};
      return fail("a subcommand is required but one was not provided");
    }
    if (auto end = missing_values()) return *end;
    return parse();
  }

 private:
  //! A positional value, within what the command takes.
  std::optional<WalkResult> positional(const std::string& arg) {
    if (positionals_given_ >= positional_capacity(*command_))
      return fail(fmt::format("unexpected argument '{}' found", arg));
    ++positionals_given_;
    out_.push_back(std::string(kValueMark) + arg);
    return std::nullopt;
  }

  //! Required options and positionals of every command on the way, and the fewest values of
  //! a positional that was given.
  std::optional<WalkResult> missing_values() const {
    for (const CLI::App* command : chain_) {
      for (const CLI::Option* option : command->get_options()) {
        if (option->get_positional()) continue;
        if (option->get_required() && !seen_.contains(option))
          return WalkResult{Kind::Failure, command,
                            {},
                            fmt::format("the following required argument was not provided: {}", option_usage(*option))};
      }
    }
    std::size_t remaining = positionals_given_;
    for (const CLI::Option* positional : positionals_of(*command_)) {
      auto max = static_cast<std::size_t>(positional->get_items_expected_max());
      auto min = static_cast<std::size_t>(positional->get_items_expected_min());
      std::size_t got = std::min(remaining, max);
      remaining -= got;
      if (got == 0 && positional->get_required())
        return fail(fmt::format("the following required argument was not provided: {}", option_usage(*positional)));
      if (got > 0 && got < min)
        return fail(fmt::format("{} values required by '{}'; only {} {} provided", min, option_usage(*positional), got,
                                got == 1 ? "was" : "were"));
    }
    return std::nullopt;
  }

  std::optional<WalkResult> long_option(const std::string& arg) {
    auto eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const CLI::Option* option = find_long(*command_, name);
    if (option == nullptr)
      return fail(fmt::format("unexpected argument '{}' found", eq == std::string::npos ? arg : arg.substr(0, eq)));
    if (auto end = switch_of(*option)) return end;
    seen_.insert(option);
    std::string written = "--" + name;
    if (!takes_value(*option)) {
      if (eq != std::string::npos)
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1),
                                written));
      out_.push_back(written);
      return std::nullopt;
    }
    if (eq != std::string::npos) {
      out_.push_back(written);
      out_.push_back(value_of(*option, arg.substr(eq + 1)));
      return std::nullopt;
    }
    return next_value(*option, written);
  }

  std::optional<WalkResult> short_cluster(const std::string& arg) {
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const CLI::Option* option = find_short(*command_, arg[j]);
      if (option == nullptr)
        return fail(fmt::format("unexpected argument '{}' found", j == 1 ? arg : fmt::format("-{}", arg[j])));
      if (auto end = switch_of(*option)) return end;
      seen_.insert(option);
      std::string written = fmt::format("-{}", arg[j]);
      if (!takes_value(*option)) {
        out_.push_back(written);
        continue;
      }
      std::string rest = arg.substr(j + 1);
      if (rest.empty()) return next_value(*option, written);
      if (rest.front() == '=') rest.erase(0, 1);
      out_.push_back(written);
      out_.push_back(value_of(*option, rest));
      return std::nullopt;
    }
    return std::nullopt;
  }

  //! The value of an option written without "=": the next argument, unless that begins with
  //! a hyphen or there is none. An option that may stand alone then does.
  std::optional<WalkResult> next_value(const CLI::Option& option, const std::string& written) {
    if (i_ + 1 >= args_.size() || begins_with_hyphen(args_[i_ + 1])) {
      if (!may_stand_alone(option))
        return fail(fmt::format("a value is required for '{}' but none was supplied", option_usage(option)));
      // An empty value without the mark: the option stood alone.
      out_.push_back(written);
      out_.push_back("");
      return std::nullopt;
    }
    out_.push_back(written);
    out_.push_back(value_of(option, args_[++i_]));
    return std::nullopt;
  }

  static bool may_stand_alone(const CLI::Option& option) { return option.get_items_expected_min() == 0; }

  static std::string value_of(const CLI::Option& option, std::string value) {
    if (may_stand_alone(option)) value.insert(0, kValueMark);
    return value;
  }

  std::optional<WalkResult> switch_of(const CLI::Option& option) const {
    if (&option == command_->get_help_ptr()) return WalkResult{Kind::Help, command_, {}, {}};
    if (&option == command_->get_version_ptr()) return WalkResult{Kind::Version, command_, {}, {}};
    return std::nullopt;
  }

  //! `help` followed by command words: the help of the command they name below `owner`.
  WalkResult help(const CLI::App& owner) {
    const CLI::App* target = &owner;
    for (std::size_t k = i_ + 1; k < args_.size(); ++k) {
      const std::string& word = args_[k];
      if (begins_with_hyphen(word)) return {Kind::Failure, target, {}, fmt::format("unexpected argument '{}' found", word)};
      const CLI::App* sub = find_subcommand(*target, word);
      if (sub == nullptr) return {Kind::Failure, target, {}, fmt::format("unrecognized subcommand '{}'", word)};
      target = sub;
    }
    return {Kind::Help, target, {}, {}};
  }

  WalkResult fail(std::string message) const { return {Kind::Failure, command_, {}, std::move(message)}; }
  WalkResult parse() { return {Kind::Parse, command_, std::move(out_), {}}; }

  const CLI::App* command_;
  std::vector<const CLI::App*> chain_;
  std::set<const CLI::Option*> seen_;
  std::size_t positionals_given_ = 0;
  const std::vector<std::string>& args_;
  std::vector<std::string> out_;
  std::size_t i_ = 0;
  std::size_t entered_at_ = 0;
  bool positional_only_ = false;
};

}  // namespace

WalkResult walk_arguments(const CLI::App& root, const std::vector<std::string>& args) { return Walk(root, args).run(); }

}  // namespace kelmora::cli
