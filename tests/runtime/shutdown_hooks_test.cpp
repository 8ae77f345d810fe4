/*
 * Registers named hooks and runs them, recording the calls in a string whose letters show both
 * order and repeats. The hooks are shared by the whole process, so each test leaves none behind by
 * running or removing what it added.
 */
#include "runtime/shutdown_hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace kelmora::runtime {
namespace {

TEST(ShutdownHooks, RunOnceNewestFirstWithReplacementRemovalAndThrowingHooks) {
  std::string order;
  add_shutdown_hook("a", [&] { order += "a"; });
  add_shutdown_hook("b", [&] { order += "b"; });
  add_shutdown_hook("a", [&] { order += "A"; });  // replaces, keeps its place
  add_shutdown_hook("gone", [&] { order += "x"; });
  add_shutdown_hook("throws", [] { throw std::runtime_error("boom"); });
  remove_shutdown_hook("gone");
  run_shutdown_hooks();
  // The places are a, b, throws. Newest first, the throwing hook goes first without ending the
  // run, then b, then the replaced a, giving "bA".
  EXPECT_EQ(order, "bA");
  run_shutdown_hooks();
  EXPECT_EQ(order, "bA");
}

// The stop's guard runs the hooks a stop stuck in one of them has not reached yet.
TEST(ShutdownHooks, ASecondRunTakesTheHooksAFirstRunStuckInOneHasNotReached) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::string order;
  add_shutdown_hook("older", [&] { order += "o"; });
  add_shutdown_hook("stuck", [&, released] {
    entered.set_value();
    released.wait();
  });
  auto stuck = std::async(std::launch::async, [] { run_shutdown_hooks(); });
  // Makes sure the first run is already inside the newest hook, with "older" still waiting its
  // turn.
  entered.get_future().wait();
  run_shutdown_hooks();
  EXPECT_EQ(order, "o");
  release.set_value();
  stuck.get();
  EXPECT_EQ(order, "o") << "a hook ran twice";
}

}  // namespace
}  // namespace kelmora::runtime
