/*
 * Checks that read_text_input refuses none or two of its three sources with one shared message,
 * and that a text argument on its own comes back with its outer spaces intact.
 */
#include "commands/pasteboard_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelmora::commands {
namespace {

TEST(ReadTextInput, ExactlyOneSource) {
  const std::string message = "Specify exactly one input source: text argument, --stdin, or --file.";
  EXPECT_EQ(read_text_input(std::nullopt, false, std::nullopt).error().message(), message);
  EXPECT_EQ(read_text_input("x", true, std::nullopt).error().message(), message);
  EXPECT_EQ(read_text_input(std::nullopt, true, std::filesystem::path("f")).error().message(), message);
  EXPECT_EQ(*read_text_input(" kept ", false, std::nullopt), " kept ");
}

}  // namespace
}  // namespace kelmora::commands
