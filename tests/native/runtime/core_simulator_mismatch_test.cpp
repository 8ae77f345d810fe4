// The mismatch sentences, and that only CoreSimulator's own errors count.
#include "native/runtime/core_simulator_mismatch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelmora::native {
namespace {

TEST(CoreSimulatorMismatch, SentenceTests) {
  EXPECT_TRUE(is_core_simulator_mismatch_text("x CoreSimulator.framework was changed while the process was running y"));
  EXPECT_TRUE(is_core_simulator_mismatch_text("does not match expected service version 9; Service version 8"));
  EXPECT_FALSE(is_core_simulator_mismatch_text("Service version 8"));
  EXPECT_FALSE(is_core_simulator_mismatch_text("coreSimulator.framework was changed while the process was running"));
  // Only CoreSimulator's own errors count as mismatches, never a text the bridge formatted.
  EXPECT_TRUE(reports_core_simulator_mismatch(
      {std::string(kCoreSimulatorErrorDomain), 0, "CoreSimulator.framework was changed while the process was running"}));
  EXPECT_FALSE(reports_core_simulator_mismatch(
      {"KelMora.PrivateSimulator", 3,
       "Unable to locate simulator CoreSimulator.framework was changed while the process was running inside the "
       "CoreSimulator device set."}));
}

}  // namespace
}  // namespace kelmora::native
