/*
 * Checks that a copy of the application state shares its caches and registries with the original
 * and keeps them alive after the original is gone, while its pointer members can be swapped for
 * one copy alone.
 */
#include "app_state/app_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "accessibility/snapshot_cache.hpp"
#include "accessibility/runtime.hpp"
#include "app_state/stream_client_foreground.hpp"

namespace kelmora::app_state {
namespace {

TEST(AppState, CopiesReachTheSameMembersAndOutliveTheOriginal) {
  std::optional<AppState> original(AppState::create(config::Config{}));
  AppState copy = *original;
  original->accessibility_cache.invalidate("U1");
  original->stream_clients.record("U1", "c1", true);
  auto original_runtime = original->accessibility_runtime;
  original.reset();

  EXPECT_EQ(copy.accessibility_cache.generation("U1"), 1u);
  // c2 reports that it is not in the foreground, yet the first value stays true because c1,
  // recorded through the original, still counts.
  EXPECT_EQ(copy.stream_clients.record("U1", "c2", false), (StreamClientForegroundRegistry::Change{true, false}));

  // A pointer member replaced in one copy stays in that copy.
  AppState gated = copy;
  gated.accessibility_runtime = std::make_shared<accessibility::AccessibilityRuntime>();
  EXPECT_EQ(copy.accessibility_runtime, original_runtime);
  EXPECT_NE(gated.accessibility_runtime, original_runtime);
  EXPECT_EQ(gated.accessibility_cache.generation("U1"), 1u);
}

}  // namespace
}  // namespace kelmora::app_state
