// Reading records out of parse results that the command line itself never produces: a group
// without its nested command, a word outside the table, a value without its default.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

std::string failure_of(const error::Result<Command, ParseFailure>& read) {
  if (read.ok()) return "read a record";
  return read.error().message;
}

void parse(CLI::App& app, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  app.parse(args);
}

TEST(CommandReading, AGroupWithoutItsNestedCommandIsAMissingSubcommand) {
  for (const CommandDefinition* group : {&kCameraDefinition, &kPasteboardDefinition, &kOrvaneDefinition,
                                         &kProviderDefinition, &kMaestroDefinition, &kCoreSimulatorDefinition,
                                         &kServiceDefinition}) {
    CLI::App bare("", "group");
    EXPECT_EQ(failure_of(group->read(bare)), "a subcommand is required but one was not provided");
  }
}

TEST(CommandReading, ANestedWordOutsideTheTableIsUnrecognized) {
  for (const CommandDefinition* group : {&kCameraDefinition, &kPasteboardDefinition, &kOrvaneDefinition,
                                         &kProviderDefinition, &kMaestroDefinition, &kCoreSimulatorDefinition,
                                         &kServiceDefinition}) {
    CLI::App app("", "group");
    app.add_subcommand("bogus");
    parse(app, {"bogus"});
    EXPECT_EQ(failure_of(group->read(app)), "the subcommand 'bogus' wasn't recognized");
  }
  CLI::App root("", "kelmora");
  CLI::App* chosen = root.add_subcommand("ui");
  EXPECT_EQ(failure_of(command_from_parsed(*chosen)), "the subcommand 'ui' wasn't recognized");
}

TEST(CommandReading, AValueWithoutADefaultIsAMissingRequiredArgument) {
  // `camera start` declared without the default of its mirror.
  CLI::App camera("", "camera");
  CLI::App& start = *camera.add_subcommand("start");
  add_positional(start, {.id = "args", .value_name = "UDID_OR_BUNDLE_ID", .min_values = 1, .max_values = 2});
  add_value_option(start, {.id = "file"});
  add_value_option(start, {.id = "webcam", .optional_value = true});
  add_value_option(start, {.id = "mirror"});
  parse(camera, {"start"});
  EXPECT_EQ(failure_of(kCameraDefinition.read(camera)), "the following required argument was not provided: mirror");

  // Asking for an argument the definition does not declare is a defect of the program.
  CLI::App pasteboard("", "pasteboard");
  pasteboard.add_subcommand("set");
  parse(pasteboard, {"set"});
  EXPECT_THROW((void)kPasteboardDefinition.read(pasteboard), std::logic_error);
}

}  // namespace
}  // namespace kelmora::cli
