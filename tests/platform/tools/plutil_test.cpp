// The overlay's plutil: -extract KEY raw over XML and binary property lists (the binary form
// made by Debian's plistutil from the same XML).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process/run.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::platform::tools {
namespace {

// Holds one value of each scalar kind, plus the shapes that make key paths hard: a key with
// spaces, a key with dots of its own, and an array of dictionaries that holds another array.
constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.login</string>
  <key>Name With Spaces</key><string>Caf&#233; &amp; more</string>
  <key>Count</key><integer>42</integer>
  <key>Offset</key><integer>-7</integer>
  <key>Ratio</key><real>0.25</real>
  <key>Enabled</key><true/>
  <key>Disabled</key><false/>
  <key>Built</key><date>2024-03-01T12:30:00Z</date>
  <key>Blob</key><data>aGVsbG8=</data>
  <key>com.example.dotted</key><string>dotted key</string>
  <key>CFBundleURLTypes</key>
  <array><dict><key>CFBundleURLSchemes</key><array><string>login</string></array></dict></array>
</dict>
</plist>
)";

class PlutilTest : public ::testing::Test {
 protected:
  // Makes the binary twin of the XML list. The check of the first six bytes matters because a
  // converter that wrote XML again would leave the binary cases testing the XML reader twice.
  void SetUp() override {
    xml_ = dir_.write("Info.plist", kPlist);
    binary_ = dir_.path() / "Binary.plist";
    auto converted = process::run("/usr/bin/plistutil", {"-i", xml_.string(), "-o", binary_.string(), "-f", "bin"});
    ASSERT_TRUE(converted.ok());
    ASSERT_EQ(converted->status, 0) << converted->stderr_text;
    std::ifstream in(binary_, std::ios::binary);
    char magic[6] = {};
    in.read(magic, 6);
    ASSERT_EQ(std::string(magic, 6), "bplist");
  }

  process::Output plutil(const std::vector<std::string>& args) {
    auto ran = process::run(KELMORA_TEST_OVERLAY "/usr/bin/plutil", args);
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::Output{};
  }
  // The "-" after -o sends the value to standard output, where the tests read it.
  process::Output extract(const std::string& key, const std::filesystem::path& file) {
    return plutil({"-extract", key, "raw", "-o", "-", file.string()});
  }

  testing::TempDir dir_;
  std::filesystem::path xml_, binary_;
};

TEST_F(PlutilTest, PrintsEachKindOfValueFromXmlAndBinaryLists) {
  // Dots separate the steps of a key path, a number picks an array element, and a backslash keeps
  // a dot as part of the key. So CFBundleURLTypes.0.CFBundleURLSchemes.0 goes to the first
  // dictionary, then to its schemes array, then to the first string, "login". Each value ends with
  // one newline.
  const std::pair<const char*, const char*> cases[] = {
      {"CFBundleIdentifier", "com.example.login\n"},
      {"Name With Spaces", "Caf\u00e9 & more\n"},
      {"Count", "42\n"},
      {"Offset", "-7\n"},
      {"Ratio", "0.25\n"},
      {"Enabled", "true\n"},
      {"Disabled", "false\n"},
      {"Built", "2024-03-01T12:30:00Z\n"},
      {"Blob", "aGVsbG8=\n"},
      {"com\\.example\\.dotted", "dotted key\n"},
      {"CFBundleURLTypes.0.CFBundleURLSchemes.0", "login\n"},
  };
  // Both forms must print the same text, although the binary one stores numbers and dates as
  // binary values and not as text.
  for (const auto& file : {xml_, binary_}) {
    for (const auto& [key, expected] : cases) {
      auto out = extract(key, file);
      EXPECT_EQ(out.status, 0) << key << " in " << file << ": " << out.stderr_text;
      EXPECT_EQ(out.stdout_text, expected) << key << " in " << file;
      EXPECT_EQ(out.stderr_text, "");
    }
  }
  // -o names a file to write instead of standard output.
  const auto written = dir_.path() / "out.txt";
  // Uses the binary list, and the file gets the same bytes, newline included, that standard output
  // would.
  ASSERT_EQ(plutil({"-extract", "Count", "raw", "-o", written.string(), binary_.string()}).status, 0);
  std::ifstream in(written);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "42\n");
}

TEST_F(PlutilTest, MissingValuesContainersAndBadFilesExitOneWithTheReason) {
  const auto not_plist = dir_.write("Scene.json", R"({"title": "no plist"})");
  // Index 3 is past the end of a one-element array, and "Count.x" tries to step into an integer;
  // both count as a missing value. An array that is found but cannot be printed raw has its own
  // reason. A directory is reported like an absent file.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"-extract", "Missing", "raw", "-o", "-", xml_.string()}, "No value at that key path"},
      {{"-extract", "CFBundleURLTypes.3", "raw", "-o", "-", binary_.string()}, "No value at that key path"},
      {{"-extract", "Count.x", "raw", "-o", "-", xml_.string()}, "No value at that key path"},
      {{"-extract", "CFBundleURLTypes", "raw", "-o", "-", xml_.string()}, "not a scalar"},
      {{"-extract", "Count", "raw", "-o", "-", (dir_.path() / "absent.plist").string()}, "file does not exist"},
      {{"-extract", "Count", "raw", "-o", "-", dir_.path().string()}, "file does not exist"},
      {{"-extract", "title", "raw", "-o", "-", not_plist.string()}, "not a property list"},
      {{"-extract", "Count", "xml1", "-o", "-", xml_.string()}, "only the raw format"},
      {{"-extract", "Count", "raw"}, "usage: plutil"},
      {{"-convert", "xml1", xml_.string()}, "usage: plutil"},
  };
  for (const auto& c : cases) {
    auto out = plutil(c.args);
    // The second argument labels the failures, so each row needs at least two arguments.
    EXPECT_EQ(out.status, 1) << c.args[1];
    // Standard output stays empty on failure, so a caller that captures it cannot take the reason
    // for a value.
    EXPECT_EQ(out.stdout_text, "") << c.args[1];
    EXPECT_NE(out.stderr_text.find(c.reason), std::string::npos) << c.args[1] << ": " << out.stderr_text;
  }
}

}  // namespace
}  // namespace kelmora::platform::tools
