/*
 * Walks the raw arguments once, left to right, going down the command tree as subcommand words
 * appear, and builds a uniform argument list or ends early with help, version or a failure. The
 * handlers for positionals, long options and short clusters return nothing to go on, or a result
 * that ends the walk. They share the output list, the set of options seen and the current index.
 * Missing subcommands, required options and value counts are checked only once the input is used
 * up. Results point into the tree, so it must outlive them.
 */
#include "cli/argument_walk.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/help_page.hpp"
#include "cli/option_declaration.hpp"
#include "text/suggestion.hpp"

namespace kelmora::cli {
namespace {

using Kind = WalkResult::Kind;

bool has_subcommands(const CommandNode& command) { return !command.nested.empty(); }

std::vector<const Argument*> positionals_of(const CommandNode& command) {
  std::vector<const Argument*> found;
  for (const Argument& argument : command.arguments)
    if (argument.positional()) found.push_back(&argument);
  return found;
}

//! How many positional values the command takes in all.
std::size_t positional_capacity(const CommandNode& command) {
  std::size_t capacity = 0;
  for (const Argument* positional : positionals_of(command)) {
    // Returned at once so that the "any number" marker is never added to as if it were a count.
    if (positional->max_values == kAnyNumber) return kAnyNumber;
    capacity += positional->max_values;
  }
  return capacity;
}

const Argument* find_long(const CommandNode& command, const std::string& name) {
  for (const Argument& argument : command.arguments)
    if (argument.has_long_name(name)) return &argument;
  return nullptr;
}

const Argument* find_short(const CommandNode& command, char name) {
  for (const Argument& argument : command.arguments)
    if (argument.short_name.size() == 1 && argument.short_name.front() == name) return &argument;
  return nullptr;
}

// True for a lone "-" and for negative numbers too, so neither is accepted as a separate option
// value.
bool begins_with_hyphen(const std::string& arg) { return !arg.empty() && arg.front() == '-'; }

//! "; did you mean `list`?" when a listed word is a likely typo of `typed`, else nothing.
std::string did_you_mean(std::string_view typed, const std::vector<std::string>& known, std::string_view prefix = {}) {
  auto closest = text::closest_word(typed, known);
  return closest ? fmt::format("; did you mean `{}{}`?", prefix, *closest) : std::string();
}

std::string unrecognized_subcommand(const CommandNode& command, const std::string& word) {
  std::vector<std::string> words;
  for (const auto& sub : command.nested) {
    // Hidden commands are left out of the suggestions, so a typo does not reveal them.
    if (sub->hidden) continue;
    words.push_back(sub->word);
    words.insert(words.end(), sub->aliases.begin(), sub->aliases.end());
  }
  return fmt::format("unrecognized subcommand '{}'{}", word, did_you_mean(word, words));
}

std::string unexpected_long_option(const CommandNode& command, const std::string& written) {
  std::vector<std::string> names;
  for (const Argument& argument : command.arguments)
    if (!argument.positional() && !argument.hidden && !argument.long_names.empty())
      names.push_back(argument.long_names.front());
  // `written` begins with "--" and has lost any "=value" part; the hyphens are cut for the
  // comparison and put back by the prefix.
  return fmt::format("unexpected argument '{}' found{}", written, did_you_mean(written.substr(2), names, "--"));
}

class Walk {
 public:
  Walk(const CommandNode& root, const std::vector<std::string>& args) : command_(&root), chain_{&root}, args_(args) {}

  WalkResult run() {
    // The index is a member because next_value moves it past a value it consumes, and help reads
    // on from it.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      // Tested first, so after "--" even a subcommand's name or another "--" counts as a
      // positional value.
      if (positional_only_) {
        if (auto end = positional(arg)) return *end;
      } else if (arg == "--") {
        positional_only_ = true;
      } else if (arg.size() > 2 && arg.starts_with("--")) {
        if (auto end = long_option(arg)) return *end;
      } else if (arg.size() > 1 && arg.front() == '-') {
        if (auto end = short_cluster(arg)) return *end;
      } else if (begins_with_hyphen(arg)) {
        // Only a lone "-" gets here; longer arguments with a leading hyphen were taken by the
        // branches above.
        return fail(fmt::format("unexpected argument '{}' found", arg));
      } else if (has_subcommands(*command_)) {
        const CommandNode* sub = command_->find_nested(arg);
        if (sub == nullptr) return fail(unrecognized_subcommand(*command_, arg));
        // The words after `help` are read by help() itself, so this loop never treats them as
        // subcommands to enter.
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
      // True when nothing followed the last command word. For `camera` alone, entered_at_ is 1 and
      // so is the argument count; `camera --` has a count of 2 and is refused below instead.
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
    // The failure carries the command that declares the option, which may be a parent of the one
    // the walk ended in.
    for (const CommandNode* command : chain_) {
      for (const Argument& option : command->arguments) {
        if (option.positional()) continue;
        if (option.required && !seen_.contains(&option))
          return WalkResult{Kind::Failure, command,
                            {},
                            fmt::format("the following required argument was not provided: {}", option_usage(option))};
      }
    }
    // Values are dealt out in declaration order, each positional taking up to its maximum before
    // the next gets any. With maxima 2 and 1 and two values given, the first gets both and the
    // second none, which fails if it is required.
    std::size_t remaining = positionals_given_;
    for (const Argument* positional : positionals_of(*command_)) {
      std::size_t got = std::min(remaining, positional->max_values);
      remaining -= got;
      if (got == 0 && positional->required)
        return fail(fmt::format("the following required argument was not provided: {}", option_usage(*positional)));
      // The minimum applies only once a value was given, so an optional positional may be left out
      // entirely.
      if (got > 0 && got < positional->min_values)
        return fail(fmt::format("{} values required by '{}'; only {} {} provided", positional->min_values, option_usage(*positional), got,
                                got == 1 ? "was" : "were"));
    }
    return std::nullopt;
  }

  // Splits at the first "=": in `--mirror=on` it stands at index 8, so the name is the six
  // characters from index 2 and the value is "on". Only the current command's options are
  // searched, so a parent's option must come before the subcommand word.
  std::optional<WalkResult> long_option(const std::string& arg) {
    auto eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Argument* option = find_long(*command_, name);
    if (option == nullptr)
      return fail(unexpected_long_option(*command_, eq == std::string::npos ? arg : arg.substr(0, eq)));
    // Ends the walk before missing_values runs, so help and version work even when required
    // arguments are absent.
    if (auto end = switch_of(*option)) return end;
    seen_.insert(option);
    std::string written = "--" + name;
    if (!option->takes_value()) {
      // Even an empty value, as in `--direct=`, is refused for a flag.
      if (eq != std::string::npos)
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1),
                                written));
      out_.push_back(written);
      return std::nullopt;
    }
    if (eq != std::string::npos) {
      out_.push_back(written);
      // Whatever follows the first "=" is taken as it stands, so it may begin with a hyphen,
      // contain another "=" or be empty.
      out_.push_back(value_of(*option, arg.substr(eq + 1)));
      return std::nullopt;
    }
    return next_value(*option, written);
  }

  // Flags may be chained, and the first option that takes a value claims the rest. With a flag i
  // and a value option n, `-in5` and `-in=5` both become "-i", "-n", "5", while `-in` takes the
  // next argument.
  std::optional<WalkResult> short_cluster(const std::string& arg) {
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const Argument* option = find_short(*command_, arg[j]);
      // An unknown first letter reports the whole argument, since it may not have been meant as a
      // cluster; a later one reports just that letter.
      if (option == nullptr)
        return fail(fmt::format("unexpected argument '{}' found", j == 1 ? arg : fmt::format("-{}", arg[j])));
      if (auto end = switch_of(*option)) return end;
      seen_.insert(option);
      std::string written = fmt::format("-{}", arg[j]);
      if (!option->takes_value()) {
        out_.push_back(written);
        continue;
      }
      std::string rest = arg.substr(j + 1);
      if (rest.empty()) return next_value(*option, written);
      // Only one "=" is removed, so `-n==5` yields "=5" and `-n=` yields an empty value.
      if (rest.front() == '=') rest.erase(0, 1);
      out_.push_back(written);
      out_.push_back(value_of(*option, rest));
      return std::nullopt;
    }
    return std::nullopt;
  }

  //! The value of an option written without "=": the next argument, unless that begins with
  //! a hyphen or there is none. An option that may stand alone then does.
  std::optional<WalkResult> next_value(const Argument& option, const std::string& written) {
    if (i_ + 1 >= args_.size() || begins_with_hyphen(args_[i_ + 1])) {
      if (!may_stand_alone(option))
        return fail(fmt::format("a value is required for '{}' but none was supplied", option_usage(option)));
      // An empty value without the mark: the option stood alone.
      out_.push_back(written);
      // This filler keeps the name-and-value pairing, so the next argument is not taken for this
      // option's value.
      out_.push_back("");
      return std::nullopt;
    }
    out_.push_back(written);
    // Advancing the index here keeps run from reading the value again as an argument of its own.
    out_.push_back(value_of(option, args_[++i_]));
    return std::nullopt;
  }

  static bool may_stand_alone(const Argument& option) { return option.min_values == 0; }

  static std::string value_of(const Argument& option, std::string value) {
    // Without the mark, an explicit empty value would look the same as the option standing alone.
    if (may_stand_alone(option)) value.insert(0, kValueMark);
    return value;
  }

  std::optional<WalkResult> switch_of(const Argument& option) const {
    if (option.role == Argument::Switch::Help) return WalkResult{Kind::Help, command_, {}, {}};
    if (option.role == Argument::Switch::Version) return WalkResult{Kind::Version, command_, {}, {}};
    return std::nullopt;
  }

  //! `help` followed by command words: the help of the command they name below `owner`.
  WalkResult help(const CommandNode& owner) {
    // `help camera start` moves from the root to camera and then to start. An unknown word is
    // reported against the deepest command reached, so its suggestions come from that level.
    const CommandNode* target = &owner;
    for (std::size_t k = i_ + 1; k < args_.size(); ++k) {
      const std::string& word = args_[k];
      if (begins_with_hyphen(word)) return {Kind::Failure, target, {}, fmt::format("unexpected argument '{}' found", word)};
      const CommandNode* sub = target->find_nested(word);
      if (sub == nullptr) return {Kind::Failure, target, {}, unrecognized_subcommand(*target, word)};
      target = sub;
    }
    return {Kind::Help, target, {}, {}};
  }

  WalkResult fail(std::string message) const { return {Kind::Failure, command_, {}, std::move(message)}; }
  // Moves the output list away, so a Walk is good for one run.
  WalkResult parse() { return {Kind::Parse, command_, std::move(out_), {}}; }

  // The same node as the last entry of chain_; both must change together when a subcommand is
  // entered.
  const CommandNode* command_;
  std::vector<const CommandNode*> chain_;
  // Keyed by address, so the long, short and alias spellings of an option count as one.
  std::set<const Argument*> seen_;
  std::size_t positionals_given_ = 0;
  // A reference, not a copy: the caller's vector must stay alive and unchanged during the walk.
  const std::vector<std::string>& args_;
  std::vector<std::string> out_;
  std::size_t i_ = 0;
  std::size_t entered_at_ = 0;
  bool positional_only_ = false;
};

}  // namespace

WalkResult walk_arguments(const CommandNode& root, const std::vector<std::string>& args) { return Walk(root, args).run(); }

}  // namespace kelmora::cli
