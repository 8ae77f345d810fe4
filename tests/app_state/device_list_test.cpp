/*
 * Tests how device values are sorted, merged from iOS and Android, written as texts and looked up
 * one at a time. ListFixture stands in for the real sources: its lambdas answer from fixed records
 * and note each use, and its helpers turn the callback answers into return values. The sources
 * read the fixture's members when they are called, so a test can change those members between
 * calls. Tests that need no sources call the sorting and value functions directly.
 */
#include "app_state/device_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "app_state/device_value_texts.hpp"
#include "app_state/simulator_inventory.hpp"
#include "json/text.hpp"

namespace kelmora::app_state {
namespace {

using Json = nlohmann::json;

native::bridge::Simulator simulator(std::string udid, bool booted) {
  native::bridge::Simulator s;
  s.udid = std::move(udid);
  s.is_booted = booted;
  return s;
}

// The five rows cover true, false, a missing isBooted and the number 1. Just B and D hold a real
// true, so they move to the front in their given order. A, C and E follow in theirs, which gives
// "BDACE". An unstable sort could break the order within a group.
TEST(DeviceList, BootedFirstKeepingTheOrderWithinEachGroup) {
  std::vector<Json> values = {{{"udid", "A"}, {"isBooted", false}}, {{"udid", "B"}, {"isBooted", true}},
                              {{"udid", "C"}},                      {{"udid", "D"}, {"isBooted", true}},
                              {{"udid", "E"}, {"isBooted", 1}}};
  sort_booted_first(values);
  std::string order;
  for (const auto& v : values) order += v["udid"].get<std::string>();
  EXPECT_EQ(order, "BDACE");
}

TEST(DeviceList, DeviceValueWithoutASession) {
  auto state = AppState::create(config::Config{});
  native::bridge::Simulator booted;
  booted.udid = "U";
  booted.is_booted = true;
  auto value = simulator_device_value(state.registry, booted);
  // With no session the numbers are all zero and the status text depends on the boot state alone:
  // "Detached" when booted, "Boot required" once the same record is marked as shut down.
  EXPECT_EQ(value["privateDisplay"], (Json{{"displayReady", false}, {"displayStatus", "Detached"}, {"displayWidth", 0},
                                           {"displayHeight", 0}, {"frameSequence", 0}, {"lastFrameAt", 0},
                                           {"rotationQuarterTurns", 0}}));
  booted.is_booted = false;
  EXPECT_EQ(simulator_device_value(state.registry, booted)["privateDisplay"]["displayStatus"], "Boot required");
}

// The list over its sources alone: a fixed iOS inventory and Android records given by the test.
struct ListFixture {
  AppState state = AppState::create(config::Config{});
  std::atomic<int> listings = 0;
  // The source lambda reads this member on each call, so assigning an error here changes what the
  // next listing answers.
  error::AppResult<std::vector<Json>> android = std::vector<Json>{{{"udid", "android:A"}, {"isBooted", true}},
                                                                  {{"udid", "android:B"}, {"isBooted", false}}};
  std::vector<std::string> android_lookups;
  // Declared after state because its initializer uses state's members. The lambdas capture this,
  // so a copied or moved fixture would still point at the old one.
  DeviceListSources sources{
      state.registry,
      state.blocking_pool,
      std::make_shared<SimulatorInventory>([this](SimulatorInventory::Done done) {
        ++listings;
        done(SimulatorInventory::List{simulator("X", false), simulator("Y", true)});
      }),
      std::make_shared<DeviceValueTexts>(),
      [this](DeviceValuesDone done) { done(android); },
      [this](std::string id, PayloadDone done) {
        android_lookups.push_back(id);
        done(Json{{"simulator", {{"udid", id}}}});
      },
  };

  // Blocks until the callback has delivered. A source that never answers would hang the test, and
  // a second answer would make set_value throw.
  error::AppResult<std::vector<Json>> values(bool force) {
    std::promise<error::AppResult<std::vector<Json>>> answered;
    all_device_values(sources, force,
                      [&](error::AppResult<std::vector<Json>> got) { answered.set_value(std::move(got)); });
    return answered.get_future().get();
  }
  error::AppResult<Json> payload(std::string id) {
    std::promise<error::AppResult<Json>> answered;
    simulator_payload(sources, std::move(id), [&](error::AppResult<Json> got) { answered.set_value(std::move(got)); });
    return answered.get_future().get();
  }
};

// Leaves a space after each UDID, the last one included, so expected strings end in a space.
std::string udids(const std::vector<Json>& values) {
  std::string order;
  for (const auto& value : values) order += value["udid"].get<std::string>() + " ";
  return order;
}

TEST(DeviceList, MergesIosAndAndroidBootedFirstAndWritesTheSameTexts) {
  ListFixture f;
  auto values = f.values(false);
  ASSERT_TRUE(values.ok());
  // The sources give X, Y and then android:A, android:B. Booted Y and android:A come first, and
  // within each group the iOS device precedes the Android one.
  EXPECT_EQ(udids(*values), "Y android:A X android:B ");
  EXPECT_EQ((*values)[0]["privateDisplay"]["displayStatus"], "Detached");
  EXPECT_FALSE((*values)[1].contains("privateDisplay"));

  // The list route's texts: the same values in the same order, each written compactly.
  std::promise<error::AppResult<std::vector<std::shared_ptr<const std::string>>>> answered;
  device_value_texts(f.sources, false, [&](auto texts) { answered.set_value(std::move(texts)); });
  auto texts = answered.get_future().get();
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), values->size());
  for (std::size_t i = 0; i < values->size(); ++i) EXPECT_EQ(*(*texts)[i], kelmora::json::dump((*values)[i]));

  // A failed Android source fails the whole list with its own error, although the iOS inventory
  // still answers.
  f.android = error::AppError::internal("Failed to join Android bridge task: gone");
  EXPECT_EQ(f.values(false).error(), error::AppError::internal("Failed to join Android bridge task: gone"));
}

TEST(DeviceList, OneDeviceFromAForcedListingOrFromTheAndroidLookup) {
  ListFixture f;
  auto found = f.payload("Y");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)["simulator"]["udid"], "Y");
  EXPECT_EQ(f.payload("Z").error(), error::AppError::not_found("Unknown simulator Z"));
  // Taken after the two iOS lookups, so the later comparison shows whether the Android lookup
  // added a listing.
  const int listed = f.listings;
  EXPECT_EQ((*f.payload("android:Q"))["simulator"]["udid"], "android:Q");
  EXPECT_EQ(f.android_lookups, std::vector<std::string>{"android:Q"});
  EXPECT_EQ(f.listings, listed);  // an Android id does not read the iOS inventory
}

}  // namespace
}  // namespace kelmora::app_state
