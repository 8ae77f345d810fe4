/*
 * Checks that compact_simulator_list_entry lifts displayReady and displayStatus out of
 * privateDisplay, leaves out dataPath, the null runtimeName and the unlisted "other", and answers
 * a value that is not an object with an empty object.
 */
#include "commands/simulator_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

TEST(CompactSimulatorEntry, KeepsListedMembersAndRaisesDisplayState) {
  const Json record = kelmora::json::parse_nlohmann(
      R"({"udid":"A","name":"X","state":"Booted","isBooted":true,"dataPath":"/p","runtimeName":null,
          "privateDisplay":{"displayReady":true,"displayStatus":"ready","other":1}})");
  EXPECT_EQ(kelmora::json::dump(compact_simulator_list_entry(record)),
            R"({"displayReady":true,"displayStatus":"ready","isBooted":true,"name":"X","state":"Booted","udid":"A"})");
  EXPECT_EQ(compact_simulator_list_entry(Json("not an object")), Json::object());
}

}  // namespace
}  // namespace kelmora::commands
