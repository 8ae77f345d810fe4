#include "runtime/shutdown_hooks.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(order, "bA");
  run_shutdown_hooks();
  EXPECT_EQ(order, "bA");
}

}  // namespace
}  // namespace kelmora::runtime
