/*
 * Checks how the service's metadata record is written, read, parsed, converted to JSON and
 * published to a second path. Two sample records, one with just the required fields and one with
 * every field set, feed the writer, and literal JSON feeds the parser. The file tests use a
 * fixture that points the settings at a temporary directory, so paths are worked out from there.
 * Error texts and column numbers are compared exactly, so a change of wording in the code under
 * test shows up here.
 */
#include "service/metadata.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parser.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "settings_scope.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::service {
namespace {

namespace fs = std::filesystem;
using testing::SettingsScope;
using testing::TempDir;

// Leaves port, bind, the two flags and the optional fields at their defaults, so tests using it
// also pin those defaults.
ServiceMetadata minimal_record() {
  ServiceMetadata m;
  m.project_root = "/w";
  m.pid = 42;
  m.http_url = "http://127.0.0.1:4310";
  m.access_token = "tok";
  m.binary_path = "/usr/bin/kelmora";
  m.started_at = 1700000000;
  return m;
}

// Sets every field to something other than its default, so a field lost on the way through the
// file makes the round trip unequal. The host holds a two-byte UTF-8 letter and quotes to exercise
// escaping.
ServiceMetadata full_record() {
  ServiceMetadata m = minimal_record();
  m.port = 5000;
  m.bind = *net::IpAddress::parse("::1");
  m.advertise_host = "caf\xc3\xa9 \"host\"";
  m.client_root = "/srv/client";
  m.pairing_code = "123456";
  m.log_path = "/home/u/.kelmora/service.log";
  m.video_codec = "software";
  m.android_gpu = "swiftshader_indirect";
  m.low_latency = true;
  m.realtime_stream = true;
  m.stream_quality_profile = "balanced";
  m.local_stream_fps = 30;
  m.environment = {{"ANDROID_HOME", "/sdk"}, {"ANDROID_AVD_HOME", "/avd home"}};
  m.process_start = 123456;
  return m;
}

// Has no surrounding braces, so a test can append further keys, including duplicates, before
// closing the object.
const std::string kRequired =
    R"("projectRoot": "/w", "pid": 42, "httpUrl": "http://127.0.0.1:4310", "accessToken": "tok", "binaryPath": "/b", "startedAt": 7)";

// The mask keeps the permission bits with the set-id and sticky bits and drops the file type, so
// results compare directly with values such as 0600.
mode_t file_mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns the keys in the order they stand in the text. It uses the project's own parser because
// nlohmann::json sorts object keys by default. The result is dereferenced unchecked, so the text
// must be valid JSON.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  auto value = json::parse(text);
  for (const auto& member : value->members()) keys.push_back(member.key);
  return keys;
}

// Google Test builds a new fixture for each test, so every test starts with an empty directory and
// no record. The settings are saved during construction, before SetUp changes them.
class Metadata : public ::testing::Test {
 protected:
  // Neither directory is created here; code that writes below them has to make them itself.
  void SetUp() override {
    env::set("HOME", (tmp.path() / "home").string());
    env::set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
  }
  SettingsScope settings;
  TempDir tmp;
};

TEST_F(Metadata, MinimalRecordHasTenKeysPrettyPrintedWithoutTrailingNewline) {
  ASSERT_TRUE(write_service_metadata(minimal_record()).ok());
  fs::path file = tmp.path() / "home" / ".kelmora" / "service.json";
  // Port, bind and both flags appear although minimal_record() never sets them, while absent
  // optional fields are left out instead of being written as null.
  EXPECT_EQ(*read_file_bytes(file),
            "{\n"
            "  \"projectRoot\": \"/w\",\n"
            "  \"pid\": 42,\n"
            "  \"httpUrl\": \"http://127.0.0.1:4310\",\n"
            "  \"port\": 4310,\n"
            "  \"bind\": \"127.0.0.1\",\n"
            "  \"accessToken\": \"tok\",\n"
            "  \"binaryPath\": \"/usr/bin/kelmora\",\n"
            "  \"startedAt\": 1700000000,\n"
            "  \"lowLatency\": false,\n"
            "  \"realtimeStream\": false\n"
            "}");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(file.parent_path()), 0700u) << "the state directory holds the token";
}

TEST_F(Metadata, FullRecordRoundTripsWithKeysInDeclarationOrder) {
  // Starts from an existing record and directory that others may read, so the checks below show
  // that a write tightens both and does not keep the old modes.
  fs::path file = tmp.write("home/.kelmora/service.json", "old");
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);
  ASSERT_TRUE(write_service_metadata(full_record()).ok());
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(file.parent_path()), 0700u);
  std::string text = *read_file_bytes(file);
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"projectRoot", "pid", "httpUrl", "port", "bind", "advertiseHost",
                                                     "clientRoot", "accessToken", "pairingCode", "binaryPath",
                                                     "startedAt", "logPath", "videoCodec", "androidGpu", "lowLatency",
                                                     "realtimeStream", "streamQualityProfile", "localStreamFps",
                                                     "environment", "processStart"}));
  // The two bytes of the accented letter stay as they are; only the quotes gain a backslash.
  EXPECT_NE(text.find("\"advertiseHost\": \"caf\xc3\xa9 \\\"host\\\"\""), std::string::npos);  // UTF-8 unescaped
  EXPECT_NE(text.find("\"bind\": \"::1\""), std::string::npos);
  auto read = read_service_metadata();
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // The result has two layers: ok() says that reading worked, has_value() that a record was there.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, full_record());
}

TEST_F(Metadata, WriteFailures) {
  ServiceMetadata bad = minimal_record();
  // The byte 0xff can't occur in valid UTF-8, so this path can't become a JSON string.
  bad.client_root = fs::path("/srv/\xff");
  fs::path file = tmp.write("home/.kelmora/service.json", "untouched");
  auto invalid = write_service_metadata(bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().chain(), (std::vector<std::string>{"path contains invalid UTF-8 characters"}));
  // The conversion fails before the file is touched, so the earlier content survives.
  EXPECT_EQ(*read_file_bytes(file), "untouched");

  fs::remove(file);
  // A file can't be renamed over a directory, and the entry inside also keeps the directory from
  // being removed as empty.
  tmp.write("home/.kelmora/service.json/inside", "");  // a directory that cannot be replaced
  auto blocked = write_service_metadata(minimal_record());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "write " + file.string());

  // HOME now names a regular file, so no state directory can be made below it. The error comes
  // from that step and carries no "write" context.
  env::set("HOME", tmp.write("plain", "").string());
  auto no_dir = write_service_metadata(minimal_record());
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().chain(), (std::vector<std::string>{"Not a directory (os error 20)"}));
}

TEST_F(Metadata, ReadGivesNoRecordReadErrorsAndParseErrors) {
  // A record that doesn't exist is a normal answer, ok with an empty optional, and not an error.
  auto absent = read_service_metadata();
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  fs::path file = tmp.path() / "home" / ".kelmora" / "service.json";
  // Creates a directory under the record's own name, so something is there but its content can't
  // be read.
  fs::create_directories(file);
  auto directory = read_service_metadata();
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().chain(),
            (std::vector<std::string>{"read " + file.string(), "Is a directory (os error 21)"}));
  fs::remove(file);

  tmp.write("home/.kelmora/service.json", "{\"projectRoot\": \"\xff\"}");
  auto not_utf8 = read_service_metadata();
  ASSERT_FALSE(not_utf8.ok());
  // Bad encoding counts as a failure to read, so the chain starts with "read" and not with "parse
  // service metadata".
  EXPECT_EQ(not_utf8.error().chain(),
            (std::vector<std::string>{"read " + file.string(), "stream did not contain valid UTF-8"}));

  tmp.write("home/.kelmora/service.json", "{}");
  auto empty = read_service_metadata();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().chain(), (std::vector<std::string>{"parse service metadata " + file.string(),
                                                             "missing field `projectRoot` at line 1 column 2"}));
}

TEST(ParseServiceMetadata, RequiredKeysAloneTakeTheDefaults) {
  // Covers three allowances at once: null for an optional field means absent, an unknown key is
  // skipped even with nested content, and white space may follow the object.
  auto m = parse_service_metadata("{" + kRequired + ", \"advertiseHost\": null, \"comment\": [1, {\"x\": 2}]}\n\r\n\t ");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->project_root, "/w");
  EXPECT_EQ(m->port, 4310);
  EXPECT_EQ(m->bind, net::IpAddress::loopback_v4());
  EXPECT_FALSE(m->low_latency);
  EXPECT_FALSE(m->realtime_stream);
  EXPECT_FALSE(m->advertise_host.has_value());
  EXPECT_FALSE(m->local_stream_fps.has_value());
}

TEST(ParseServiceMetadata, AcceptsTheArrayOfValuesInKeyOrder) {
  // Values are matched by position. These 18 stop after localStreamFps, and the two fields left,
  // environment and processStart, may be missing from the end.
  auto m = parse_service_metadata(
      R"(["/w", 1, "http://127.0.0.1:80", 80, "10.0.0.1", null, null, "t", "000111", "/b", 5, null, null, null, true, false, null, 24])");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->port, 80);
  EXPECT_EQ(m->pairing_code, "000111");
  EXPECT_EQ(m->local_stream_fps, 24u);
  // Two values end before required ones such as httpUrl, so the length is refused. The text is 9
  // characters long, which puts the error at the closing bracket.
  auto short_array = parse_service_metadata(R"(["/w", 1])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error().message(),
            "invalid length 2, expected struct ServiceMetadata with 20 elements at line 1 column 9");
}

// Giving the text up to the stopping point spares each case a hand-counted column. For the null
// pid, the part before the closing brace has 12 characters, so the error is expected at column 12.
struct Refusal {
  std::string text;
  std::string message;  // followed by " at line 1 column <end of `at`>"
  std::string at;       // the text up to where the reader stops
};

// The numeric cases sit just outside their types: 4294967296 is one more than a u32 holds and
// 65536 one more than a u16. A wrong value is reported as soon as it is read, before missing
// fields are looked for, so those cases need no other keys. A map in place of a string is reported
// before its opening brace, hence the shorter text there.
TEST(ParseServiceMetadata, RefusesRecordsThatDoNotFit) {
  const std::string r = kRequired;
  for (const auto& c : std::vector<Refusal>{
           {"{" + r + ", \"pid\": 1}", "duplicate field `pid`", "{" + r + ", \"pid\""},
           {"{" + r + ", \"port\": 1, \"port\": 2}", "duplicate field `port`", "{" + r + ", \"port\": 1, \"port\""},
           {R"({"pid": null})", "invalid type: null, expected u32", R"({"pid": null)"},
           {R"({"pid": -1})", "invalid value: integer `-1`, expected u32", R"({"pid": -1)"},
           {R"({"pid": 4294967296})", "invalid value: integer `4294967296`, expected u32", R"({"pid": 4294967296)"},
           {R"({"port": 65536})", "invalid value: integer `65536`, expected u16", R"({"port": 65536)"},
           {R"({"startedAt": 1.5})", "invalid type: floating point `1.5`, expected u64", R"({"startedAt": 1.5)"},
           {R"({"startedAt": 1e3})", "invalid type: floating point `1000.0`, expected u64", R"({"startedAt": 1e3)"},
           {R"({"lowLatency": "yes"})", R"(invalid type: string "yes", expected a boolean)", R"({"lowLatency": "yes")"},
           {R"({"bind": "localhost"})", "invalid IP address syntax", R"({"bind": "localhost")"},
           {R"({"bind": 1})", "invalid type: integer `1`, expected IP address", R"({"bind": 1)"},
           {R"({"projectRoot": 5})", "invalid type: integer `5`, expected path string", R"({"projectRoot": 5)"},
           {R"({"httpUrl": {}})", "invalid type: map, expected a string", R"({"httpUrl": )"},
           {R"({"environment": {"ANDROID_HOME": 1}})", "invalid type: integer `1`, expected a string",
            R"({"environment": {"ANDROID_HOME": 1)"},
           {R"({"pid": 1})", "missing field `projectRoot`", R"({"pid": 1})"},
           {R"({"startedAt": 1, "pid": 2, "binaryPath": "/b", "projectRoot": "/w", "accessToken": "t"})",
            "missing field `httpUrl`",
            R"({"startedAt": 1, "pid": 2, "binaryPath": "/b", "projectRoot": "/w", "accessToken": "t"})"},
           {R"("text")", "invalid type: string \"text\", expected struct ServiceMetadata", R"("text")"},
           {"", "EOF while parsing a value", ""},
           {"{" + r + "} {}", "trailing characters", "{" + r + "} {"},
       }) {
    auto m = parse_service_metadata(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    // Every text is a single line, so the size of the prefix is the column; the empty text gives
    // column 0.
    EXPECT_EQ(m.error().message(), c.message + " at line 1 column " + std::to_string(c.at.size())) << c.text;
  }
}

TEST(ServiceMetadataToJson, SortsKeysAndLeavesOutAbsentFields) {
  auto j = service_metadata_to_json(minimal_record());
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j->items()) keys.push_back(key);
  // Alphabetical, because nlohmann::json keeps object members in a sorted map. The file itself
  // keeps declaration order.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "binaryPath", "bind", "httpUrl", "lowLatency", "pid", "port",
                                            "projectRoot", "realtimeStream", "startedAt"}));
  EXPECT_EQ((*j)["pid"], 42);
  auto full = service_metadata_to_json(full_record());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 20u);
  EXPECT_EQ((*full)["processStart"], 123456);
  EXPECT_EQ((*full)["localStreamFps"], 30);
  EXPECT_EQ((*full)["environment"], (nlohmann::json{{"ANDROID_AVD_HOME", "/avd home"}, {"ANDROID_HOME", "/sdk"}}));
}

// Publishing writes the standard record and then a copy at the given path. Only the copy is listed
// by service_metadata_paths() here.
TEST_F(Metadata, PublishCopiesIntoAnotherPathOnly) {
  fs::path standard = service_metadata_path();
  fs::path records = workspace_record_dir();
  ASSERT_TRUE(publish_service_metadata(minimal_record(), records / "ws-1.json").ok());
  EXPECT_EQ(*read_file_bytes(records / "ws-1.json"), *read_file_bytes(standard));
  EXPECT_EQ(file_mode(records / "ws-1.json"), 0600u);
  EXPECT_EQ(file_mode(records), 0700u);
  EXPECT_EQ(*service_metadata_paths(), (std::vector<fs::path>{records / "ws-1.json"}));

  // Spells the standard path with extra slashes. It still names the same file, and the single
  // directory entry shows that neither a second file nor a temporary one remains.
  fs::path doubled = fs::path(standard.parent_path().string() + "//") / "service.json";
  ASSERT_TRUE(publish_service_metadata(full_record(), doubled).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(standard.parent_path()), fs::directory_iterator()), 1);

  // A copy that cannot be made does not stop the start.
  ASSERT_TRUE(publish_service_metadata(minimal_record(), tmp.path() / "missing" / "x.json").ok());
  EXPECT_EQ(parse_service_metadata(*read_file_bytes(standard))->pid, 42u);
}

// With both settings gone, the record falls back to a directory below TMPDIR whose name carries
// the effective user id, so users sharing that directory don't collide.
TEST_F(Metadata, WithoutHomeTheRecordIsPrivateAndListedAsAWorkspaceRecord) {
  env::unset("HOME");
  env::unset("XDG_RUNTIME_DIR");
  env::set("TMPDIR", tmp.path().string());
  fs::path dir = tmp.path() / ("kelmora-" + std::to_string(::geteuid()));
  ASSERT_TRUE(write_service_metadata(minimal_record()).ok());
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(*service_metadata_paths(), (std::vector<fs::path>{dir / "service.json"}));

  // Someone else's link in the shared temporary directory is refused, and nothing is written through it.
  fs::remove_all(dir);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  auto refused = write_service_metadata(minimal_record());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing to use " + dir.string() + ": it is a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace kelmora::service
