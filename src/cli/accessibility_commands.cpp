// The commands that read a device's accessibility tree: `describe`, `wait-for` and `assert`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"
#include "cli/selector_options.hpp"

namespace kelmora::cli {
namespace {

using accessibility::AccessibilitySource;

// Options take their default by address, so this object sits at namespace scope, where it outlives
// the call to define_describe.
const DefaultText kDescribeFormat{[] { return member_default(DescribeFormat::Json); }};
const DefaultText kDescribeSource{[] { return member_default(AccessibilitySource::NativeAx); }};

//! `wait-for` and `assert` own their defaults apart.
struct QueryDefaults {
  // Kept as text, not as an enum value, since a missing option is read by converting its default
  // as if it had been typed.
  DefaultText source{[] { return member_default(AccessibilitySource::NativeAx); }};
  DefaultText timeout_ms{[] { return decimal_default(5000); }};
  DefaultText poll_interval_ms{[] { return decimal_default(100); }};
};
// Both objects start from the same initializers, so editing QueryDefaults changes both commands;
// to change one alone, initialize its object separately.
const QueryDefaults kWaitForDefaults;
const QueryDefaults kAssertDefaults;

// Each id declared here must match the one read_describe asks for, since ArgReader throws a
// logic_error for an undeclared id.
void define_describe(CommandNode& describe) {
  add_udid_positional(describe);
  add_value_option(describe, {.id = "point"});
  add_value_option(describe, {.id = "format",
                              .default_text = &kDescribeFormat,
                              .possible_values = possible_names<DescribeFormat>()});
  add_value_option(describe, {.id = "source",
                              .default_text = &kDescribeSource,
                              .possible_values = possible_names<AccessibilitySource>()});
  // No default is declared, so leaving the option out reaches the command as an empty optional,
  // not as some number.
  add_value_option(describe, {.id = "max_depth"});
  add_flag_option(describe, {.id = "include_hidden"});
  // The id and the long name differ here. ArgReader derives the name it searches for from the id,
  // so the alias, which spells the id with a hyphen, should not be dropped without checking that
  // lookup.
  add_flag_option(describe,
                  {.id = "interactive_only", .short_name = "i", .long_name = "interactive", .visible_alias = "interactive-only"});
  add_flag_option(describe, {.id = "direct"});
}

// Reads need no checks between them: after the first failure the later ones return empty values,
// and finish hands back the failure in place of the half-filled struct.
error::Result<Command, ParseFailure> read_describe(const CommandNode& command) {
  ArgReader reader(command);
  commands::DescribeUi describe;
  describe.udid = reader.optional<std::string>("udid", to_text);
  describe.point = reader.optional<Point>("point", to_point);
  // Falls back to the declared default, which passes through the same converter, so the default
  // text must be one that to_member accepts.
  describe.format = reader.always<DescribeFormat>("format", to_member<DescribeFormat>);
  describe.source = reader.always<AccessibilitySource>("source", to_member<AccessibilitySource>);
  describe.max_depth = reader.optional<std::size_t>("max_depth", to_size);
  describe.include_hidden = reader.flag("include_hidden");
  describe.interactive_only = reader.flag("interactive_only");
  describe.direct = reader.flag("direct");
  return std::move(reader).finish<Command>(std::move(describe));
}

// Addresses of the members of `defaults` go into the options, so pass an object with static
// lifetime, not a temporary.
void define_query(CommandNode& command, const QueryDefaults& defaults) {
  add_udid_positional(command);
  add_selector_options(command);
  add_value_option(command, {.id = "source",
                             .default_text = &defaults.source,
                             .possible_values = possible_names<AccessibilitySource>()});
  add_value_option(command, {.id = "max_depth"});
  add_flag_option(command, {.id = "include_hidden"});
  add_value_option(command, {.id = "timeout_ms", .default_text = &defaults.timeout_ms});
  add_value_option(command, {.id = "poll_interval_ms", .default_text = &defaults.poll_interval_ms});
}

void define_wait_for(CommandNode& command) { define_query(command, kWaitForDefaults); }
void define_assert(CommandNode& command) { define_query(command, kAssertDefaults); }

// C needs the fields assigned below and must convert to Command; both query commands share this
// body, so an option added to define_query needs one read here.
template <class C>
error::Result<Command, ParseFailure> read_query(const CommandNode& command) {
  ArgReader reader(command);
  C query;
  query.udid = reader.optional<std::string>("udid", to_text);
  query.selector = read_selector_args(reader);
  query.source = reader.always<AccessibilitySource>("source", to_member<AccessibilitySource>);
  query.max_depth = reader.optional<std::size_t>("max_depth", to_size);
  query.include_hidden = reader.flag("include_hidden");
  query.timeout_ms = reader.always<std::uint64_t>("timeout_ms", to_u64);
  query.poll_interval_ms = reader.always<std::uint64_t>("poll_interval_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(query));
}

}  // namespace

const CommandDefinition kDescribeDefinition{&define_describe, &read_describe};
// The two functions of a definition must agree on ids; a mismatch shows only when the command is
// read.
const CommandDefinition kWaitForDefinition{&define_wait_for, &read_query<commands::WaitFor>};
const CommandDefinition kAssertDefinition{&define_assert, &read_query<commands::Assert>};

}  // namespace kelmora::cli
