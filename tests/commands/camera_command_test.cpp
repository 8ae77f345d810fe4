/*
 * Checks how the camera options become one source: at most one may be given, none means the
 * placeholder, and the result is compared as JSON text or as the refusal's message.
 */
#include "commands/camera_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

TEST(CameraSourceFromArgs, OneSourceAtMost) {
  // Folds success and failure into one string. The webcam option has three states: not given
  // (`nullopt`), given without a value (`OptionalValueOption{}`) and given with one.
  const auto source = [](std::optional<std::string> file, cli::ThreeStateText webcam, bool placeholder) {
    auto got = camera_source_from_args(file, webcam, placeholder);
    return got.ok() ? kelmora::json::dump(*got) : got.error().message();
  };
  EXPECT_EQ(source(std::nullopt, std::nullopt, false), R"({"arg":null,"kind":"placeholder"})");
  EXPECT_EQ(source(std::nullopt, std::nullopt, true), R"({"arg":null,"kind":"placeholder"})");
  EXPECT_EQ(source(std::nullopt, cli::OptionalValueOption{}, false), R"({"arg":null,"kind":"webcam"})");
  // Values are trimmed first, so a blank one counts as no value.
  EXPECT_EQ(source(std::nullopt, cli::OptionalValueOption{"  "}, false), R"({"arg":null,"kind":"webcam"})");
  EXPECT_EQ(source(std::nullopt, cli::OptionalValueOption{" cam-2 "}, false), R"({"arg":"cam-2","kind":"webcam"})");
  // The file's extension decides between image and video.
  EXPECT_EQ(source(" /tmp/a.png ", std::nullopt, false), R"({"arg":"/tmp/a.png","kind":"image"})");
  EXPECT_EQ(source("/tmp/a.mp4", std::nullopt, false), R"({"arg":"/tmp/a.mp4","kind":"video"})");
  const std::string choose = "Choose only one camera source: --file, --webcam, or --placeholder.";
  EXPECT_EQ(source("a.png", std::nullopt, true), choose);
  EXPECT_EQ(source(std::nullopt, cli::OptionalValueOption{}, true), choose);
}

}  // namespace
}  // namespace kelmora::commands
