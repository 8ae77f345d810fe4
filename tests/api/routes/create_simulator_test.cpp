// Reading and checking creation requests: the body reader's refusals, the handler's own
// messages in their order, the Android/iOS choice and values the simulator tool would read as
// options.
#include "api/routes/create_simulator.hpp"

#include <gtest/gtest.h>

namespace kelmora::api::routes {
namespace {

// Runs the two stages a creation request goes through: the JSON reader, then
// `creation_from_payload`. A body the reader refuses fails the test right here, so an error handed
// back to a passing caller comes from the second stage. The early return is needed because a
// failed payload has no value to dereference.
error::AppResult<Creation> check(std::string_view body) {
  auto payload = json::read<CreateSimulatorPayload>(body);
  EXPECT_TRUE(payload.ok()) << body << ": " << payload.error().message;
  if (!payload.ok()) return error::AppError::internal("unreadable");
  return creation_from_payload(*payload);
}

// These bodies never reach the handler's own messages. In order they have a missing name, a null
// name, a repeated key, a number where text is wanted, and a paired watch without its device type.
// A blank string is different: it reads fine and is refused later, as the next test shows.
TEST(CreateSimulator, BodyReaderRefusals) {
  for (const char* body : {R"({"deviceTypeIdentifier": "t"})", R"({"name": null, "deviceTypeIdentifier": "t"})",
                           R"({"name": "a", "name": "b", "deviceTypeIdentifier": "t"})",
                           R"({"name": 1, "deviceTypeIdentifier": "t"})",
                           R"({"name": "a", "deviceTypeIdentifier": "t", "pairedWatch": {"name": "w"}})"}) {
    EXPECT_FALSE(json::read<CreateSimulatorPayload>(body).ok()) << body;
  }
}

// Some rows hold two faults, and the expected message shows which check comes first: the name
// before the device type, and for Android the runtime before the paired watch. Values are trimmed
// before they are judged, so a lone no-break space counts as blank and " -h" is reported as "-h".
TEST(CreateSimulator, RefusedRequests) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name": "  ", "deviceTypeIdentifier": " "})", "Request body must include `name`."},
      {R"({"name": "Phone", "deviceTypeIdentifier": "\u00a0"})", "Request body must include `deviceTypeIdentifier`."},
      {R"({"platform": " Android ", "name": "P", "deviceTypeIdentifier": "pixel", "runtimeIdentifier": " ",
           "pairedWatch": {"name": "w", "deviceTypeIdentifier": "t"}})",
       "Android emulator creation requires `runtimeIdentifier`."},
      {R"({"platform": "ANDROID", "name": "P", "deviceTypeIdentifier": "pixel", "runtimeIdentifier": "img",
           "pairedWatch": {"name": "w", "deviceTypeIdentifier": "t"}})",
       "Android emulator creation does not support `pairedWatch`."},
      {R"({"name": "P", "deviceTypeIdentifier": "t", "pairedWatch": {"name": " ", "deviceTypeIdentifier": " "}})",
       "Paired watch creation requires `pairedWatch.name`."},
      {R"({"name": "P", "deviceTypeIdentifier": "t", "pairedWatch": {"name": "W", "deviceTypeIdentifier": ""}})",
       "Paired watch creation requires `pairedWatch.deviceTypeIdentifier`."},
      {R"({"name": "--set", "deviceTypeIdentifier": "t"})", "Simulator name must not begin with \"-\": --set"},
      {R"({"name": "P", "deviceTypeIdentifier": "t", "runtimeIdentifier": " -h"})",
       "Runtime identifier must not begin with \"-\": -h"},
      {R"({"name": "P", "deviceTypeIdentifier": "t", "pairedWatch": {"name": "W", "deviceTypeIdentifier": "-x"}})",
       "Paired watch device type identifier must not begin with \"-\": -x"},
  };
  // The whole message is compared, so swapping two checks in the handler fails the rows with two
  // faults even though the error kind stays BadRequest.
  for (const auto& c : cases) {
    auto result = check(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().kind(), error::AppError::Kind::BadRequest);
    EXPECT_EQ(result.error().message(), c.message) << c.body;
  }
}

TEST(CreateSimulator, AcceptedRequests) {
  // The platform is matched after trimming and without regard to case. An explicit null for
  // `pairedWatch` counts as no watch; an object there would be refused for Android.
  auto android = check(R"({"platform": " Android ", "name": " P ", "deviceTypeIdentifier": "pixel",
                           "runtimeIdentifier": " img ", "pairedWatch": null})");
  ASSERT_TRUE(android.ok());
  // `std::get` throws when the variant holds the other alternative, so this line also checks that
  // the Android branch was chosen.
  const auto& spec = std::get<android::AndroidEmulatorRequest>(*android);
  EXPECT_EQ(spec.name, "P");
  EXPECT_EQ(spec.device_profile, "pixel");
  EXPECT_EQ(spec.system_image, "img");

  // An empty, unknown or absent platform selects iOS. The fragments bring their own trailing
  // comma, so that the empty one still leaves valid JSON when the body is joined.
  for (const char* platform : {R"("platform": "",)", R"("platform": "androidx",)", ""}) {
    auto ios = check(std::string("{") + platform +
                     R"( "name": " My Phone ", "deviceTypeIdentifier": "t", "runtimeIdentifier": "  ",
                         "pairedWatch": {"name": " W ", "deviceTypeIdentifier": " wt ", "runtimeIdentifier": " wr "}})");
    ASSERT_TRUE(ios.ok()) << platform;
    const auto& c = std::get<IosCreation>(*ios);
    EXPECT_EQ(c.name, "My Phone");
    // For iOS a blank runtime turns into no runtime, not an empty string. The same blank value is
    // an error for Android.
    EXPECT_EQ(c.runtime_identifier, std::nullopt);
    ASSERT_TRUE(c.paired_watch);
    EXPECT_EQ(c.paired_watch->name, "W");
    EXPECT_EQ(c.paired_watch->device_type_identifier, "wt");
    EXPECT_EQ(c.paired_watch->runtime_identifier, "wr");
  }
}

}  // namespace
}  // namespace kelmora::api::routes
