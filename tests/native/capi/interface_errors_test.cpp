/*
 * Pins the domain, code and exact description of the errors that the C interface's helper
 * functions build. Code 1 occurs in two domains, so a code identifies an error only together with
 * its domain.
 */
#include "native/capi/interface_errors.hpp"

#include <gtest/gtest.h>

namespace kelmora::native::capi {
namespace {

TEST(InterfaceErrors, DomainsCodesAndTexts) {
  auto phase = unsupported_touch_phase_error(" Began");
  EXPECT_EQ(phase.domain, "KelMora.NativeBridge");
  EXPECT_EQ(phase.code, 1);
  // The word is quoted as it came, with its capital and its leading blank.
  EXPECT_EQ(phase.description, "Unsupported touch phase ` Began`.");

  auto null_handle = null_input_handle_error();
  EXPECT_EQ(null_handle.domain, "KelMora.NativeInput");
  EXPECT_EQ(null_handle.code, 1);
  EXPECT_EQ(null_handle.description, "Native input handle is null.");
}

TEST(InterfaceErrors, SessionCreationThrewNamesTheReasonElseTheName) {
  struct Case {
    const char* name;
    const char* reason;
    const char* expected;
  };
  // The rows step through the fallbacks: a reason wins, an empty reason gives way to the name, and
  // a fixed text remains when both are empty.
  const Case cases[] = {
      {"NSInternalInconsistency", "screen vanished", "Native simulator session creation threw: screen vanished"},
      {"NSInternalInconsistency", "", "Native simulator session creation threw: NSInternalInconsistency"},
      {"", "", "Native simulator session creation threw: unknown Objective-C exception"},
  };
  for (const auto& c : cases) {
    auto error = session_creation_threw_error(NativeException(c.name, c.reason));
    EXPECT_EQ(error.domain, "KelMora.NativeBridge");
    EXPECT_EQ(error.code, 91);
    EXPECT_EQ(error.description, c.expected);
  }
}

}  // namespace
}  // namespace kelmora::native::capi
