// Reading records out of parse results that the command line itself never produces: a group
// without its nested command, a word outside the table, a value without its default.
#include <gtest/gtest.h>

#include "cli/command_definition.hpp"
#include "cli/command_node.hpp"

namespace kelmora::cli {
namespace {

std::string failure_of(const error::Result<Command, ParseFailure>& read) {
  if (read.ok()) return "read a record";
  return read.error().message;
}

CommandNode group_named(std::string word) {
  CommandNode group;
  group.word = std::move(word);
  return group;
}

TEST(CommandReading, AGroupWithoutItsNestedCommandIsAMissingSubcommand) {
  for (const CommandDefinition* group : {&kCameraDefinition, &kPasteboardDefinition, &kOrvaneDefinition,
                                         &kProviderDefinition, &kMaestroDefinition, &kCoreSimulatorDefinition,
                                         &kServiceDefinition}) {
    CommandNode bare = group_named("group");
    EXPECT_EQ(failure_of(group->read(bare)), "a subcommand is required but one was not provided");
  }
}

TEST(CommandReading, ANestedWordOutsideTheTableIsUnrecognized) {
  for (const CommandDefinition* group : {&kCameraDefinition, &kPasteboardDefinition, &kOrvaneDefinition,
                                         &kProviderDefinition, &kMaestroDefinition, &kCoreSimulatorDefinition,
                                         &kServiceDefinition}) {
    CommandNode app = group_named("group");
    app.chosen = &add_nested(app, "bogus");
    EXPECT_EQ(failure_of(group->read(app)), "the subcommand 'bogus' wasn't recognized");
  }
  CommandNode root = group_named("kelmora");
  EXPECT_EQ(failure_of(command_from_parsed(add_nested(root, "ui"))), "the subcommand 'ui' wasn't recognized");
}

TEST(CommandReading, AValueWithoutADefaultIsAMissingRequiredArgument) {
  // `camera start` declared without the default of its mirror.
  CommandNode camera = group_named("camera");
  CommandNode& start = add_nested(camera, "start");
  add_positional(start, {.id = "args", .value_name = "UDID_OR_BUNDLE_ID", .min_values = 1, .max_values = 2});
  add_value_option(start, {.id = "file"});
  add_value_option(start, {.id = "webcam", .optional_value = true});
  add_value_option(start, {.id = "mirror"});
  camera.chosen = &start;
  EXPECT_EQ(failure_of(kCameraDefinition.read(camera)), "the following required argument was not provided: mirror");

  // Asking for an argument the definition does not declare is a defect of the program.
  CommandNode pasteboard = group_named("pasteboard");
  pasteboard.chosen = &add_nested(pasteboard, "set");
  EXPECT_THROW((void)kPasteboardDefinition.read(pasteboard), std::logic_error);
}

}  // namespace
}  // namespace kelmora::cli
