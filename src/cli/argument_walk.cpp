#include "cli/argument_walk.hpp"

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

bool takes_positionals(const CLI::App& command) {
  return !command.get_options([](const CLI::Option* o) { return o->get_positional(); }).empty();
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
  Walk(const CLI::App& root, const std::vector<std::string>& args) : command_(&root), args_(args) {}

  WalkResult run() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (positional_only_) {
        if (!takes_positionals(*command_)) return fail(fmt::format("unexpected argument '{}' found", arg));
        out_.push_back(arg);
      } else if (arg == "--") {
        positional_only_ = true;
        out_.push_back(arg);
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
        command_ = sub;
        entered_at_ = i_ + 1;
        // A stand-in reads nothing: the rest of the line is not its parser's business.
        if (is_stand_in(*sub)) return parse();
      } else if (takes_positionals(*command_)) {
        out_.push_back(arg);
      } else {
        return fail(fmt::format("unexpected argument '{}' found", arg));
      }
    }
    if (has_subcommands(*command_)) {
      if (entered_at_ == args_.size()) return {Kind::BareCommand, command_, {}, {}};
      return fail("a subcommand is required but one was not provided");
    }
    return parse();
  }

 private:
  std::optional<WalkResult> long_option(const std::string& arg) {
    auto eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const CLI::Option* option = find_long(*command_, name);
    if (option == nullptr)
      return fail(fmt::format("unexpected argument '{}' found", eq == std::string::npos ? arg : arg.substr(0, eq)));
    if (auto end = switch_of(*option)) return end;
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
      out_.push_back(arg.substr(eq + 1));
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
      std::string written = fmt::format("-{}", arg[j]);
      if (!takes_value(*option)) {
        out_.push_back(written);
        continue;
      }
      std::string rest = arg.substr(j + 1);
      if (rest.empty()) return next_value(*option, written);
      if (rest.front() == '=') rest.erase(0, 1);
      out_.push_back(written);
      out_.push_back(rest);
      return std::nullopt;
    }
    return std::nullopt;
  }

  //! The value of an option written without "=": the next argument, unless that begins with
  //! a hyphen or there is none.
  std::optional<WalkResult> next_value(const CLI::Option& option, const std::string& written) {
    if (i_ + 1 >= args_.size() || begins_with_hyphen(args_[i_ + 1]))
      return fail(fmt::format("a value is required for '{}' but none was supplied", option_usage(option)));
    out_.push_back(written);
    out_.push_back(args_[++i_]);
    return std::nullopt;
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
      if (is_stand_in(*target)) break;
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
  const std::vector<std::string>& args_;
  std::vector<std::string> out_;
  std::size_t i_ = 0;
  std::size_t entered_at_ = 0;
  bool positional_only_ = false;
};

}  // namespace

bool is_stand_in(const CLI::App& command) { return command.get_allow_extras(); }

WalkResult walk_arguments(const CLI::App& root, const std::vector<std::string>& args) { return Walk(root, args).run(); }

}  // namespace kelmora::cli
