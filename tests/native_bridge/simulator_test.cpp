/*
 * Tests how the text of a simulator list becomes Simulator values, how these are written back as
 * JSON, and how a device's family is told from its names and identifiers. The reading tests pass
 * whole documents to read_simulators, mostly built by two helpers that splice one changed field
 * into an otherwise complete object. One bad field fails the entire list, with the position in the
 * message. The identity tests skip parsing and fill in just the five fields that the metadata text
 * is joined from.
 */
#include "native/simulator.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::native::bridge {
namespace {

// A complete simulator object as the native list writes it, with `extra` spliced in after the
// twelve base keys. Keys of `extra` that repeat a base key make a duplicate.
std::string simulator_object(const std::string& udid, const std::string& extra = "") {
  // The pieces are raw text, not a JSON object, because an object could not hold the duplicate
  // keys and broken values that the tests need. The comma before extra is added only when there is
  // something to follow it.
  return R"js({"udid": ")js" + udid + R"js(", "name": "iPhone 15", "state": "Shutdown", "isBooted": 0,
    "isAvailable": true, "lastBootedAt": null, "dataPath": "/d", "logPath": null,
    "deviceTypeIdentifier": "com.apple.CoreSimulator.SimDeviceType.iPhone-15", "deviceTypeName": "iPhone 15",
    "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.iOS-17-0", "runtimeName": "iOS 17.0")js" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Takes finished objects as text; a caller with more than one puts the commas between them itself.
std::string envelope(const std::string& objects) { return R"js({"simulators": [)js" + objects + "]}"; }

// Covers the differences between what is read and what is written. Booleans given as 1, "0" or
// "TRUE" come out as true or false, and the unknown keys note and futureKey are dropped.
// Identifiers, paths and the boot time keep their JSON value, even a number such as 42.
TEST(SimulatorList, ReadsAPairAndWritesSortedKeysWithValuesAsRead) {
  // The js delimiter is needed: the pair state ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  const std::string text = R"js({"note": {"skipped": [1, 2]}, "simulators": [
    {"udid": "PHONE", "name": "iPhone 15", "state": "Booted", "isBooted": 1, "isAvailable": true,
     "lastBootedAt": "2024-05-01T10:00:00Z", "dataPath": 42, "logPath": "/logs/phone",
     "deviceTypeIdentifier": "com.apple.CoreSimulator.SimDeviceType.iPhone-15", "deviceTypeName": "iPhone 15",
     "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.iOS-17-0", "runtimeName": "iOS 17.0",
     "pairedWatchUDID": "WATCH", "pairedWatchName": "Apple Watch Series 9",
     "devicePairIdentifier": "PAIR", "devicePairState": "(active, connected)", "futureKey": {"x": 1}},
    {"udid": "WATCH", "name": "Apple Watch Series 9", "state": "Shutdown", "isBooted": "0", "isAvailable": "TRUE",
     "lastBootedAt": null, "dataPath": null, "logPath": null, "deviceTypeIdentifier": null,
     "deviceTypeName": "Apple Watch Series 9", "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.watchOS-10-0",
     "runtimeName": "watchOS 10.0", "pairedPhoneUDID": "PHONE", "pairedPhoneName": null,
     "devicePairIdentifier": "PAIR", "devicePairState": "(active, connected)", "pairedWatchUDID": null}
  ]})js";
  auto list = read_simulators(text);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const auto& phone = (*list)[0];
  const auto& watch = (*list)[1];

  EXPECT_TRUE(phone.is_booted);
  EXPECT_EQ(phone.paired_watch_udid, "WATCH");
  EXPECT_FALSE(watch.is_booted);
  EXPECT_TRUE(watch.is_available);
  // A null in a pairing field reads the same as an absent key.
  EXPECT_EQ(watch.paired_watch_udid, std::nullopt);
  EXPECT_EQ(watch.paired_phone_name, std::nullopt);

  // Compared as text so that the key order is tested as well as the values.
  EXPECT_EQ(kelmora::json::dump(write_simulator(phone)),
            R"js({"dataPath":42,"devicePairIdentifier":"PAIR","devicePairState":"(active, connected)",)js"
            R"js("deviceTypeIdentifier":"com.apple.CoreSimulator.SimDeviceType.iPhone-15","deviceTypeName":"iPhone 15",)js"
            R"js("isAvailable":true,"isBooted":true,"lastBootedAt":"2024-05-01T10:00:00Z","logPath":"/logs/phone",)js"
            R"js("name":"iPhone 15","pairedWatchName":"Apple Watch Series 9","pairedWatchUDID":"WATCH",)js"
            R"js("runtimeIdentifier":"com.apple.CoreSimulator.SimRuntime.iOS-17-0","runtimeName":"iOS 17.0",)js"
            R"js("state":"Booted","udid":"PHONE"})js");
  // The two kinds of null part ways here. The base keys dataPath and deviceTypeIdentifier are
  // written as null, while pairedPhoneName and pairedWatchUDID, read as null, are left out.
  EXPECT_EQ(kelmora::json::dump(write_simulator(watch)),
            R"js({"dataPath":null,"devicePairIdentifier":"PAIR","devicePairState":"(active, connected)",)js"
            R"js("deviceTypeIdentifier":null,"deviceTypeName":"Apple Watch Series 9","isAvailable":true,)js"
            R"js("isBooted":false,"lastBootedAt":null,"logPath":null,"name":"Apple Watch Series 9",)js"
            R"js("pairedPhoneUDID":"PHONE","runtimeIdentifier":"com.apple.CoreSimulator.SimRuntime.watchOS-10-0",)js"
            R"js("runtimeName":"watchOS 10.0","state":"Shutdown","udid":"WATCH"})js");
}

TEST(SimulatorList, EmptyArrayGivesEmptyList) {
  // Spaces, tabs and both line-end characters are allowed before and after the document; anything
  // else after it is an error, as a later test shows.
  auto list = read_simulators(" \r\n\t{\"simulators\": []}\n ");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->empty());
}

// The lenient booleans, through "isBooted" or "isAvailable" of an otherwise complete list.
TEST(SimulatorList, BoolishFields) {
  struct Case {
    const char* key;
    const char* value;
    // Which alternative is held also decides whether the list is expected to read or to fail.
    std::variant<bool, const char*> expected;  // the boolean, or the start of the error message
  };
  // A number has to be written as an integer, so 1.0 and 1e0 fail although they equal one.
  // 18446744073709551617 is two to the 64th plus one and would wrap to 1 if it were cut to 64
  // bits. Strings are neither trimmed nor freely cased: "TRUE" and "True" pass, "tRUE" does not.
  const Case cases[] = {
      {"isBooted", "true", true},
      {"isBooted", "false", false},
      {"isBooted", "1", true},
      {"isBooted", "0", false},
      {"isBooted", "\"1\"", true},
      {"isBooted", "\"0\"", false},
      {"isAvailable", "\"TRUE\"", true},
      {"isAvailable", "\"True\"", true},
      {"isAvailable", "\"false\"", false},
      {"isAvailable", "\"FALSE\"", false},
      {"isBooted", "2", "expected 0 or 1 for boolean field"},
      {"isBooted", "-1", "expected 0 or 1 for boolean field"},
      {"isBooted", "1.0", "expected 0 or 1 for boolean field"},
      {"isBooted", "1e0", "expected 0 or 1 for boolean field"},
      {"isBooted", "18446744073709551617", "expected 0 or 1 for boolean field"},
      {"isAvailable", "\"yes\"", "expected boolean-like string"},
      {"isAvailable", "\"tRUE\"", "expected boolean-like string"},
      {"isAvailable", "\" true\"", "expected boolean-like string"},
      {"isAvailable", "\"\"", "expected boolean-like string"},
      {"isAvailable", "null", "expected boolean-compatible value"},
      {"isAvailable", "[1]", "expected boolean-compatible value"},
      {"isAvailable", "{}", "expected boolean-compatible value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // Replace the base key's value in place; adding the key again would make a duplicate.
    std::string object = simulator_object("A");
    const std::string base = std::string("\"") + c.key + "\": ";
    // Finds the key, then the first comma after it, and replaces what lies between. This works
    // because both base values are plain scalars with a comma behind them: "isBooted": 0 turns
    // into "isBooted": 2.
    auto at = object.find(base);
    auto end = object.find(',', at);
    object.replace(at, end - at, base + c.value);
    auto list = read_simulators(envelope(object));
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(list.ok()) << list.error().message();
      const auto& s = list->front();
      EXPECT_EQ(std::string(c.key) == "isBooted" ? s.is_booted : s.is_available, std::get<bool>(c.expected));
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().kind(), error::AppError::Kind::Internal);
      // rfind with start position 0 can match at the beginning only, which makes it a prefix test.
      // The line and column after the prefix are left open.
      EXPECT_EQ(list.error().message().rfind(std::string(std::get<const char*>(c.expected)) + " at line ", 0), 0u)
          << list.error().message();
    }
  }
}

TEST(SimulatorList, FailsWholeListWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;  // exact text, position included
  };
  // Columns count from one. In the duplicate case the second key spans columns 20 to 31, so the
  // error is placed at its closing quote. In the trailing case the second opening brace is
  // character 20. A wrong outermost type is reported at column 0.
  const Case cases[] = {
      {"{}", "missing field `simulators` at line 1 column 2"},
      {R"js({"simulators": [], "simulators": []})js", "duplicate field `simulators` at line 1 column 31"},
      {R"js({"simulators": []} {})js", "trailing characters at line 1 column 20"},
      {"[]", "invalid type: sequence, expected struct SimulatorsEnvelope at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = read_simulators(c.text);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().kind(), error::AppError::Kind::Internal);
    EXPECT_EQ(list.error().message(), c.message);
  }

  // Field errors inside a later simulator: the first one is complete, the list still fails.
  struct FieldCase {
    std::string second;
    std::string message_start;
  };
  std::string without_data_path = simulator_object("B");
  // 18 is the length of the searched text, including the comma and the space after it, so the
  // object stays valid JSON with eleven keys.
  without_data_path.replace(without_data_path.find("\"dataPath\": \"/d\", "), 18, "");
  // A repeated key fails even when both values agree. A wrong type is reported as soon as it is
  // met, so udid as 5 gives that error and not one about the absent fields. Keys are
  // case-sensitive: UDID counts as unknown and udid as missing.
  const FieldCase field_cases[] = {
      {without_data_path, "missing field `dataPath` at line "},
      {simulator_object("B", R"js("udid": "C")js"), "duplicate field `udid` at line "},
      {simulator_object("B", R"js("pairedPhoneUDID": "P", "pairedPhoneUDID": "P")js"),
       "duplicate field `pairedPhoneUDID` at line "},
      {simulator_object("B", R"js("pairedWatchUDID": 7)js"), "invalid type: integer `7`, expected a string at line "},
      {R"js({"udid": 5})js", "invalid type: integer `5`, expected a string at line "},
      {R"js({"UDID": "x"})js", "missing field `udid` at line "},
  };
  for (const auto& c : field_cases) {
    SCOPED_TRACE(c.second);
    // The good object comes first, so a reader that returned what it had so far would be caught.
    auto list = read_simulators(envelope(simulator_object("A") + ", " + c.second));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message().rfind(c.message_start, 0), 0u) << list.error().message();
  }

  // Text fields take strings only.
  std::string null_name = simulator_object("B");
  // The first match is the value of name, since deviceTypeName comes later in the object. 11 is
  // the length of the value with its quotes.
  null_name.replace(null_name.find("\"iPhone 15\""), 11, "null");
  auto list = read_simulators(envelope(null_name));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("invalid type: null, expected a string at line ", 0), 0u);
}

// Fills the fields that identify a device and leaves the rest at their defaults. The identifiers
// are JSON values so that a test can pass null, a number or a structure as well as text.
Simulator make(std::string name, std::string device_type_name, std::string runtime_name,
               nlohmann::json device_type_identifier, nlohmann::json runtime_identifier) {
  Simulator s;
  s.name = std::move(name);
  s.device_type_name = std::move(device_type_name);
  s.runtime_name = std::move(runtime_name);
  s.device_type_identifier = std::move(device_type_identifier);
  s.runtime_identifier = std::move(runtime_identifier);
  return s;
}

// The order is name, device type name, runtime name, device type identifier, runtime identifier,
// with one space between parts.
TEST(SimulatorIdentity, MetadataTextJoinsFivePartsLowerCased) {
  // Lowering touches ASCII letters only, so the accented capital stays. The null and the 42 are
  // not strings and count as empty, which leaves the two spaces at the end.
  EXPECT_EQ(simulator_metadata_text(make("My ÉCRAN", "iPhone 15", "iOS 17.0", nullptr, 42)),
            "my Écran iphone 15 ios 17.0  ");
  // Empty parts keep their separators: five parts always give four spaces.
  EXPECT_EQ(simulator_metadata_text(make("", "", "", nullptr, nullptr)), "    ");
  EXPECT_EQ(simulator_metadata_text(make("A", "B", "C", "D-E", "F")), "a b c d-e f");
}

// Each row states both answers, so a device recognised as one family is also checked not to pass
// as the other.
TEST(SimulatorIdentity, FamilyTests) {
  struct Case {
    const char* what;
    Simulator simulator;
    bool tvos;
    bool watchos;
  };
  // Most rows put the telling word in a single part and neutral text in the others, which shows
  // that each part is searched by itself. The spellings with a space, with a hyphen and run
  // together all count, but the bare word watch does not.
  const Case cases[] = {
      {"device type identifier spells Apple-TV",
       make("Living room", "Box", "Runtime", "com.apple.CoreSimulator.SimDeviceType.Apple-TV-4K-3rd-generation-4K",
            "r"),
       true, false},
      {"runtime name carries tvOS", make("Living room", "Box", "tvOS 17.0", nullptr, nullptr), true, false},
      {"name in capitals", make("MY APPLETV", "Box", "Runtime", nullptr, nullptr), true, false},
      {"name spells Apple TV", make("Apple TV", "x", "y", nullptr, nullptr), true, false},
      {"runtime identifier carries watchOS",
       make("Wrist", "x", "y", nullptr, "com.apple.CoreSimulator.SimRuntime.watchOS-10-0"), false, true},
      {"name contains Apple Watch", make("My Apple Watch", "x", "y", nullptr, nullptr), false, true},
      {"device type identifier spells Apple-Watch",
       make("Wrist", "x", "y", "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-45mm", nullptr), false,
       true},
      {"a watch in the name alone is not enough",
       make("Watch tester", "iPhone 15", "iOS 17.0", "com.apple.CoreSimulator.SimDeviceType.iPhone-15",
            "com.apple.CoreSimulator.SimRuntime.iOS-17-0"),
       false, false},
      {"non-string identifiers are not searched", make("n", "d", "r", {{"tvos", 1}}, nlohmann::json::array({"watchos"})),
       false, false},
      {"all parts empty", make("", "", "", nullptr, nullptr), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(simulator_is_tvos(c.simulator), c.tvos);
    EXPECT_EQ(simulator_is_watchos(c.simulator), c.watchos);
  }
}

}  // namespace
}  // namespace kelmora::native::bridge
