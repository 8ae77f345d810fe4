/*
 * Reads client stream reports from JSON into ClientStreamStats and writes them back. A report may
 * be an object with named fields or an array with one value per field, and one wrong value refuses
 * it whole. The count of 51 fields appears in the key count, the array length and an error
 * message, so a new field changes all three.
 */
#include "metrics/client_stream_stats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decoder.hpp"
#include "text/json.hpp"

namespace kelmora::metrics::counters {
namespace {

TEST(ClientStreamStatsReader, ObjectKeepsItsValuesAndWritesAllFiftyOneKeysInFieldOrder) {
  // Unknown keys are skipped, and null for an optional field reads the same as leaving it out.
  auto read = json::read<ClientStreamStats>(
      R"({"kind":"page","clientId":" c1 ","timestampMs":1700000000000,"decodedFps":30,"width":1280,)"
      R"("focused":true,"visibilityState":"visible","extra":{"x":[1]},"visualSampleCount":null})");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->client_id, " c1 ");  // not trimmed when stored
  EXPECT_EQ(read->decoded_fps, 30.0);
  EXPECT_EQ(read->width, 1280u);
  EXPECT_EQ(read->visual_sample_count, std::nullopt);

  auto written = client_stream_stats_value(*read);
  // Unset fields are written as null, not left out, so the number of keys does not depend on what
  // the report held.
  ASSERT_EQ(written.size(), 51u);
  EXPECT_EQ(written.begin().key(), "clientId");
  EXPECT_EQ(std::prev(written.end()).key(), "visualSampleCount");
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_TRUE(written["udid"].is_null());
  // Floating-point fields take whole numbers but are written with a fraction, so 30 comes back as
  // 30.0; width is an integer field and stays 1280.
  auto text = kelmora::json::dump(written);
  EXPECT_NE(text.find(R"("decodedFps":30.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("timestampMs":1700000000000.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("width":1280,)"), std::string::npos) << text;

  // The written object reads back to the same report.
  auto again = json::read<ClientStreamStats>(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *read);
}

TEST(ClientStreamStatsReader, ArrayOfExactlyFiftyOneValues) {
  // Three values plus 48 nulls (i from 3 to 50) make 51. The closing bracket is left off so that
  // the same text can also grow to 52.
  std::string values = R"(["c1","page",5)";
  for (int i = 3; i < 51; ++i) values += ",null";
  auto read = json::read<ClientStreamStats>(values + "]");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->timestamp_ms, 5.0);

  auto longer = json::read<ClientStreamStats>(values + ",null]");
  EXPECT_FALSE(longer.ok());
  auto shorter = json::read<ClientStreamStats>(R"(["c1","page"])");
  ASSERT_FALSE(shorter.ok());
  EXPECT_TRUE(shorter.error().message.starts_with("invalid length 2, expected struct ClientStreamStats with 51 elements"));
}

TEST(ClientStreamStatsReader, WrongTypesRefuseTheWholeReport) {
  // A missing clientId and a null one give different errors. Integer fields go by how the number
  // is written: 1e3 is whole but counts as floating point and is refused. -1 is an integer out of
  // range, hence "invalid value" and not "invalid type". A repeated key is an error; the later
  // value does not win.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"kind":"page"})", "missing field `clientId`"},
      {R"({"clientId":"c"})", "missing field `kind`"},
      {R"({"clientId":null,"kind":"page"})", "invalid type: null, expected a string"},
      {R"({"clientId":"c","kind":"page","width":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"clientId":"c","kind":"page","width":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"clientId":"c","kind":"page","focused":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"clientId":"c","kind":"page","codec":1})", "invalid type: integer `1`, expected a string"},
      {R"({"clientId":"c","kind":"page","kind":"x"})", "duplicate field `kind`"},
      {R"({"clientId":"c","kind":"page","width":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"("c1")", "invalid type: string \"c1\", expected struct ClientStreamStats"},
      {R"(null)", "invalid type: null, expected struct ClientStreamStats"},
  };
  for (const auto& c : cases) {
    auto read = json::read<ClientStreamStats>(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    // Only the start is compared, so whatever the reader adds after it does not matter here.
    EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.json << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace kelmora::metrics::counters
