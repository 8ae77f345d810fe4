/*
 * Checks how text crosses between C++ strings and the native C interface, in both directions.
 * Going out, a text with a NUL byte is refused, since C would cut it there. Coming back, a heap
 * text made by ZRPCopyCString is handed to take_error or string_from_raw, which copies it and
 * releases it. The last test covers the mapping of touch phases to a remote key.
 */
#include "native/c_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "native/capi/conversions.hpp"
#include "native/take_error.hpp"
#include "native/tvos_remote_key.hpp"

namespace kelmora::native::bridge {
namespace {

using error::AppError;
using Kind = AppError::Kind;

TEST(CText, NulBytesAreRefusedWithTheirOffset) {
  auto ok = c_string("5A1B");
  ASSERT_TRUE(ok.ok());
  EXPECT_STREQ(ok->c_str(), "5A1B");
  // The explicit length of 7 keeps both NUL bytes, at offsets 3 and 6, in the view; the error
  // names the first.
  auto bad = c_string(std::string_view("ABC\0DE\0", 7));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), AppError::bad_request("nul byte found in provided data at position: 3"));
  // No text is a success that holds no value, which keeps it apart from a refused text.
  auto none = optional_c_string(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(optional_c_string(std::string("\0", 1)).ok());
}

TEST(CText, NativeTextsAreCopiedWithInvalidSequencesReplaced) {
  // The bytes E2 82 begin a valid three-byte sequence and together become one replacement. ED A0
  // cannot begin any valid sequence, so each of the three surrogate bytes is replaced by itself.
  struct Case {
    const char* native;
    std::string copied;
  } cases[] = {
      {"iPhone é", "iPhone é"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                  // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    auto copied = string_from_raw(capi::ZRPCopyCString(c.native), nullptr);
    ASSERT_TRUE(copied.ok()) << c.native;
    EXPECT_EQ(*copied, c.copied) << c.native;
  }
}

TEST(TakeError, NullGivesNoneAndTextsBecomeNativeErrors) {
  EXPECT_FALSE(take_error(nullptr).has_value());
  // Used where failure is already known, so a null text still has to yield an error.
  EXPECT_EQ(take_error_or_unknown(nullptr), AppError::native("Unknown native error."));
  char* text = capi::ZRPCopyCString("Unable to locate simulator X.");
  auto error = take_error(text);  // released here (LSan checks it)
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, AppError::native("Unable to locate simulator X."));
}

TEST(TakeError, StringFromRawTakesTheTextOrTheError) {
  auto text = string_from_raw(capi::ZRPCopyCString("{\"simulators\":[]}"), nullptr);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"simulators\":[]}");
  auto failed = string_from_raw(nullptr, capi::ZRPCopyCString("simctl list failed"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AppError::native("simctl list failed"));
  // A null text means failure even when no error came with it.
  EXPECT_EQ(string_from_raw(nullptr, nullptr).error(), AppError::native("Unknown native error."));
}

TEST(TvosRemoteKey, PhasesMapToReturnOrNothing) {
  // Phases are trimmed and compared without regard to case. The outer result tells whether the
  // phase is known, the inner optional whether it sends a key, so "began" succeeds with no key
  // while "tap" is an error.
  EXPECT_EQ(*tvos_remote_key_for_touch_phase("  ENDED "), std::optional<std::uint16_t>(40));
  EXPECT_EQ(*tvos_remote_key_for_touch_phase("up"), std::optional<std::uint16_t>(40));
  EXPECT_EQ(*tvos_remote_key_for_touch_phase("DOWN"), std::nullopt);
  EXPECT_EQ(*tvos_remote_key_for_touch_phase("began"), std::nullopt);
  for (const char* bad : {"tap", ""}) {
    auto refused = tvos_remote_key_for_touch_phase(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              AppError::bad_request("`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`."));
  }
}

}  // namespace
}  // namespace kelmora::native::bridge
