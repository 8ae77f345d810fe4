/*
 * Checks the top-level command table against the predicate that decides whether a first argument
 * is a command word. The words and visible aliases from top_level_commands() are fed to
 * is_command_word(), so a table entry the predicate does not know fails here. Fixed positions are
 * checked too, because the table order is also the help order.
 */
#include "cli/command_table.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

TEST(CommandTable, FiftyDistinctCommandsInHelpOrder) {
  auto commands = top_level_commands();
  ASSERT_EQ(commands.size(), 50u);
  std::set<std::string_view> words;
  for (const auto& command : commands) {
    // Names and aliases share one set, so an alias equal to another command's name fails just like
    // a repeated name.
    EXPECT_TRUE(words.insert(command.word).second) << command.word;
    if (!command.visible_alias.empty()) {
      EXPECT_TRUE(words.insert(command.visible_alias).second) << command.visible_alias;
    }
  }
  EXPECT_EQ(commands.front().word, "kill");
  EXPECT_EQ(commands[6].word, "service");
  EXPECT_EQ(commands[7].visible_alias, "simctl-service");
  EXPECT_EQ(commands[26].word, "describe");
  EXPECT_EQ(commands[26].visible_alias, "snapshot");
  EXPECT_EQ(commands.back().word, "link");
}

TEST(CommandTable, EveryNameAndVisibleAliasIsACommandWord) {
  for (const auto& command : top_level_commands()) {
    EXPECT_TRUE(is_command_word(command.word)) << command.word;
    if (!command.visible_alias.empty()) {
      EXPECT_TRUE(is_command_word(command.visible_alias)) << command.visible_alias;
    }
  }
  // The tree refuses ui, serve and daemon as unrecognized subcommands, yet they count as command
  // words, so they are not taken for simulator names.
  for (const char* word : {"help", "ui", "serve", "daemon", "press", "wait"}) EXPECT_TRUE(is_command_word(word)) << word;
}

TEST(CommandTable, OtherFirstArgumentsAreNoCommandWords) {
  // The match is exact: a capital letter or a trailing blank is enough to miss. The words run and
  // start are commands below service, not at the top level.
  for (const char* arg : {"", "Service", "service ", "--help", "-h", "-p", "simctl", "iPhone 17 Pro", "run", "start"})
    EXPECT_FALSE(is_command_word(arg)) << arg;
}

}  // namespace
}  // namespace kelmora::cli
