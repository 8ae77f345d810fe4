/*
 * Pins how text, errors, JSON and byte buffers cross the C boundary: absent or malformed input
 * turns into a defined value, and results come back as allocations that the caller has to release.
 * Text results go into CText, while byte results are released with both their pointer and their
 * length. Some cases preset the error slot, so that a slot left alone can be told from one that
 * was written.
 */
#include "native/capi/conversions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

namespace kelmora::native::capi {
namespace {

// Lets unique_ptr release the text through the interface's own free function, also when an ASSERT
// leaves the test early.
struct FreeString {
  void operator()(char* text) const { zrp_native_free_string(text); }
};
using CText = std::unique_ptr<char, FreeString>;

TEST(TextArguments, NullAndInvalidUtf8ReadAsEmpty) {
  EXPECT_EQ(text_argument(nullptr), "");
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The whole text is dropped,
  // including the `(` that would be valid by itself.
  EXPECT_EQ(text_argument("\xC3\x28"), "");
  EXPECT_EQ(text_argument("9A0B-é"), "9A0B-é");

  EXPECT_EQ(optional_text_argument(nullptr), std::nullopt);
  // Only a null pointer reads as absent; invalid bytes still count as a given, empty text.
  EXPECT_EQ(optional_text_argument("\xFF"), std::optional<std::string>(""));
  EXPECT_EQ(optional_text_argument(""), std::optional<std::string>(""));
  EXPECT_EQ(optional_text_argument("iOS-18-2"), std::optional<std::string>("iOS-18-2"));
}

TEST(CopyCString, CopiesAndGivesTheEmptyTextForAnAbsentOne) {
  CText absent(ZRPCopyCString(std::nullopt));
  ASSERT_NE(absent, nullptr);
  EXPECT_STREQ(absent.get(), "");

  std::string source = "iPhone 16 Pro";
  CText copy(ZRPCopyCString(source));
  // Changing the source after the call shows that the copy has storage of its own.
  source[0] = 'x';
  EXPECT_STREQ(copy.get(), "iPhone 16 Pro");
}

// The error out-parameter: a success leaves it as the caller set it; a failure fills it only
// when the pointer is not NULL.
TEST(SetErrorMessage, StoresTheDescriptionOrTheUnknownText) {
  struct Case {
    std::optional<NativeError> error;
    const char* expected;
  };
  const Case cases[] = {
      {NativeError{"KelMora.NativeInput", 1, "Native input handle is null."}, "Native input handle is null."},
      {NativeError{"Elsewhere", 7, ""}, "Unknown native error."},
      {std::nullopt, "Unknown native error."},
  };
  for (const auto& c : cases) {
    char* text = nullptr;
    ZRPSetErrorMessage(&text, c.error);
    CText owned(text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.expected);
    ZRPSetErrorMessage(nullptr, c.error);  // writes nothing, does not crash
  }
  char* text = nullptr;
  ZRPSetErrorMessage(&text, NativeError{"Elsewhere", 2, "Boot failed."});
  CText owned(text);
  EXPECT_STREQ(text, "Boot failed.");
}

TEST(JSONStringFromObject, SuccessLeavesTheErrorPointerAlone) {
  // The later checks compare addresses, so even a slot reset to null would be noticed.
  char sentinel_text[] = "caller's";
  char* error = sentinel_text;
  CText json(ZRPJSONStringFromObject(nlohmann::ordered_json{{"simulators", nlohmann::ordered_json::array()}}, &error));
  EXPECT_STREQ(json.get(), R"({"simulators":[]})");
  EXPECT_EQ(error, sentinel_text);

  // A lone 0xFF is not valid UTF-8, yet this counts as a success: the result is `{}` and the error
  // slot stays untouched.
  CText empty(ZRPJSONStringFromObject({{"name", std::string("\xFF")}}, &error));
  EXPECT_STREQ(empty.get(), "{}");
  EXPECT_EQ(error, sentinel_text);
}

TEST(JSONStringFromObject, FailureGivesNullAndStoresTextOnlyWhenAsked) {
  // The JSON library by itself would write NaN as null; the conversion has to refuse it instead.
  nlohmann::ordered_json unwritable{{"load", std::numeric_limits<double>::quiet_NaN()}};
  char* error = nullptr;
  EXPECT_EQ(ZRPJSONStringFromObject(unwritable, &error), nullptr);
  CText owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_STRNE(error, "");
  EXPECT_EQ(ZRPJSONStringFromObject(unwritable, nullptr), nullptr);
}

TEST(OwnedBytesFromData, CopiesNonEmptyDataOnly) {
  auto data = SharedData::create({0x89, 'P', 'N', 'G'});
  zrp_native_bytes bytes = ZRPOwnedBytesFromData(data.get());
  ASSERT_NE(bytes.data, nullptr);
  ASSERT_EQ(bytes.length, 4u);
  // A different address shows that the bytes were copied and do not depend on `data` staying
  // alive.
  EXPECT_NE(bytes.data, data->data());
  EXPECT_EQ(bytes.data[1], 'P');
  zrp_native_free_bytes(bytes.data, bytes.length);

  for (auto empty : {ZRPOwnedBytesFromData(SharedData::create({}).get()),
                     ZRPOwnedBytesFromData(static_cast<const SharedData*>(nullptr))}) {
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.length, 0u);
  }
}

}  // namespace
}  // namespace kelmora::native::capi
