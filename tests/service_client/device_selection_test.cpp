/*
 * Checks which simulator a command acts on: the one named by argument, option or setting, then the
 * project's stored default, then whatever the list of simulators allows. A fake HTTP service
 * supplies that list and counts how often it is asked, so a test can tell an answer found locally
 * from one that needed a lookup. The fixture moves the process into a temporary project directory,
 * and the stored defaults go under a temporary HOME or runtime directory. Tests of stored defaults
 * write a file first and then resolve without naming a device.
 */
#include "service_client/device_selection.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "service/state_paths.hpp"
#include "service_client/raw_peer.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::service_client {
namespace {

using test::RawPeer;

constexpr const char* kMultipleBooted =
    "Multiple booted simulators are available. Pass a UDID, run `kelmora use <UDID>`, use --device, or set "
    "KELMORA_DEVICE.";
constexpr const char* kNoneAvailable = "No simulators are available. Boot one or pass a UDID explicitly.";
constexpr const char* kNotInferred =
    "No default simulator could be inferred. Pass a UDID, run `kelmora use <UDID>`, use --device, or set "
    "KELMORA_DEVICE.";

// A service that answers GET /api/simulators with `simulators`.
class FakeSelectionService {
 public:
  // The peer starts its thread while it is being constructed, and the handler reads simulators_.
  // That string must therefore be declared before peer_, which also means the thread is joined
  // before the string is destroyed.
  explicit FakeSelectionService(std::string simulators)
      : simulators_(std::move(simulators)), peer_([this](int fd) {
          // The request is read before the reply is sent, because closing a socket with unread
          // input can reset the connection and lose the reply.
          RawPeer::read_request(fd);
          const auto body = R"({"simulators":)" + simulators_ + "}";
          RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }) {}
  // Counts each time the client wants the service address, whether or not a request follows;
  // requests() counts the connections that really arrived. The returned function holds a pointer
  // to this object and must not outlive it.
  ServiceUrlSource source() {
    return [this]() -> error::Result<std::string> {
      ++asked_;
      return peer_.url();
    };
  }
  int asked() const { return asked_; }
  int requests() const { return peer_.connections(); }

 private:
  std::string simulators_;
  RawPeer peer_;
  int asked_ = 0;
};

// The text is joined without JSON escaping, so ids and names passed here must hold no quotes or
// backslashes.
std::string sim(const char* udid, const char* name, bool booted) {
  return std::string(R"({"udid":")") + udid + R"(","name":")" + name + R"(","runtimeName":"iOS 18","isBooted":)" +
         (booted ? "true" : "false") + "}";
}

// Each case in a temporary HOME and project directory.
class DeviceSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    // The .git directory marks the temporary directory as the project root, so the search for a
    // root stops here and not at some directory above it.
    std::filesystem::create_directories(project_.path() / ".git");
    std::filesystem::current_path(project_.path());
  }
  // The working directory belongs to the whole process. It is restored here, before the temporary
  // directories are destroyed as members of the fixture.
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }
  env::Snapshot base_settings() { return {{"HOME", home_.path().string()}}; }

  testing::TempDir home_, project_;
  std::filesystem::path saved_cwd_;
};

TEST_F(DeviceSelectionTest, SourcesAreTakenInOrderAndNamesAreLookedUp) {
  FakeSelectionService service("[" + sim("AAAA", "iPhone 16 Pro", true) + "," + sim("BBBB", "iPhone 16", false) + "]");
  struct Case {
    std::optional<std::string> argument, option;
    env::Snapshot settings;
    std::string expected;
    bool asks_service;
  };
  // No listed simulator has this id, yet it comes back unchanged and without a lookup: the form of
  // the text is enough for it to be taken as an id.
  const std::string dashes(36, '-');
  // A blank argument counts as absent, so " " gives way to the option, while a blank option does
  // not give way to the settings. KELMORA_DEVICE comes before KELMORA_UDID. Names and ids match
  // without regard to case, and a part of a name is enough: "16 p" is found in "iPhone 16 Pro" and
  // gives AAAA.
  const Case cases[] = {
      // The command's argument comes first and is read as --device is: a name is looked up.
      {"  iPhone 16  ", "x", {}, "BBBB", true},
      {" " + dashes + " ", "x", {}, dashes, false},
      {" ", "android:Pixel_8", {{"KELMORA_DEVICE", "y"}}, "android:Pixel_8", false},
      {std::nullopt, std::nullopt, {{"KELMORA_DEVICE", dashes}, {"KELMORA_UDID", "z"}}, dashes, false},
      {std::nullopt, std::nullopt, {{"KELMORA_UDID", " android:a "}}, "android:a", false},
      // An exact name wins over an earlier name that only contains it.
      {std::nullopt, "iPhone 16", {}, "BBBB", true},
      {std::nullopt, "iphone 16 PRO", {}, "AAAA", true},
      {std::nullopt, "bbbb", {}, "BBBB", true},
      {std::nullopt, "16 p", {}, "AAAA", true},
      // A blank --device ends the search: the one booted simulator is taken.
      {std::nullopt, "", {{"KELMORA_DEVICE", "BBBB"}}, "AAAA", true},
  };
  for (const auto& c : cases) {
    auto settings = base_settings();
    settings.insert(c.settings.begin(), c.settings.end());
    testing::ScopedSettings scope(settings);
    // One service is shared by all the cases and its counter keeps growing, so the test compares
    // the count before and after the call.
    const int before = service.asked();
    auto udid = resolve_cli_device_udid(c.argument, c.option, service.source());
    ASSERT_TRUE(udid.ok()) << udid.error().to_string();
    EXPECT_EQ(*udid, c.expected) << c.option.value_or("-");
    EXPECT_EQ(service.asked() > before, c.asks_service) << c.expected;
  }

  // A name that matches no device is refused, not sent on as an id.
  testing::ScopedSettings scope(base_settings());
  using Given = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The second selector has blanks around it, but the message quotes it without them: trimming
  // comes before both the lookup and the report.
  for (const auto& [argument, option] : {Given{"Not A Simulator", std::nullopt}, Given{std::nullopt, " Not A Simulator "}}) {
    auto refused = resolve_cli_device_udid(argument, option, service.source());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "No simulator matched \"Not A Simulator\". Run `kelmora list` to see available UDIDs.");
  }
}

TEST_F(DeviceSelectionTest, WithoutADeviceTheBootedSimulatorsDecide) {
  // The second value is either the chosen id or the error message. A single simulator is taken
  // even when it is not booted, and among several exactly one must be booted. An entry with
  // nothing but a udid is not counted as a simulator, so that list behaves like an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + sim("A", "a", false) + "]", "A"},
      {"[" + sim("A", "a", false) + "," + sim("B", "b", true) + "]", "B"},
      {"[" + sim("A", "a", true) + "," + sim("B", "b", true) + "]", kMultipleBooted},
      {"[]", kNoneAvailable},
      {R"([{"udid":"no name"}])", kNoneAvailable},
      {"[" + sim("A", "a", false) + "," + sim("B", "b", false) + "]", kNotInferred},
  };
  testing::ScopedSettings scope(base_settings());
  for (const auto& [list, expected] : cases) {
    FakeSelectionService service(list);
    auto udid = resolve_cli_device_udid(std::nullopt, std::nullopt, service.source());
    // Success and failure are folded into one string so that both fit the same table.
    EXPECT_EQ(udid.ok() ? *udid : udid.error().message(), expected) << list;
  }
}

TEST_F(DeviceSelectionTest, UseWritesTheProjectDefaultThatLaterCommandsRead) {
  FakeSelectionService service("[" + sim("AAAA", "iPhone 16 Pro", true) + "," + sim("BBBB", "iPhone 16", true) + "]");
  testing::ScopedSettings scope(base_settings());
  // The blanks are trimmed and the exact name wins, although "iPhone 16 Pro" is listed first and
  // contains the same text.
  auto selection = project_device_selection_for_selector(" iPhone 16 ", service.source());
  ASSERT_TRUE(selection.ok()) << selection.error().to_string();
  EXPECT_EQ(selection->udid, "BBBB");
  EXPECT_EQ(selection->runtime_name, "iOS 18");
  auto path = write_project_device_selection(*selection);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->parent_path(), home_.path() / ".kelmora" / "default-devices");
  std::ifstream file(*path);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // The stored text is indented by two spaces, starts with projectRoot and has no newline at its
  // end.
  EXPECT_TRUE(text.starts_with("{\n  \"projectRoot\": ")) << text;
  EXPECT_NE(text.back(), '\n');
  // Two simulators are booted: only the default file settles it, without a request.
  const int requests = service.requests();
  EXPECT_EQ(*resolve_cli_device_udid(std::nullopt, std::nullopt, service.source()), "BBBB");
  EXPECT_EQ(service.requests(), requests);

  // An android: selector yields a selection without a name.
  auto android = project_device_selection_for_selector("android:Pixel_8", service.source());
  EXPECT_EQ(android->name, std::nullopt);
  EXPECT_EQ(project_device_selection_for_selector("  ", service.source()).error().message(),
            "kelmora use requires a simulator UDID or name.");
  // Quotes inside the selector are escaped in the message, so the quoted part stays unambiguous.
  EXPECT_EQ(project_device_selection_for_selector("no \"such\"", service.source()).error().message(),
            "No simulator matched \"no \\\"such\\\"\". Run `kelmora list` to see available UDIDs.");
}

TEST_F(DeviceSelectionTest, TheDefaultFileBelongsToItsRootAndADamagedOneStopsTheCommand) {
  FakeSelectionService service("[" + sim("A", "a", false) + "]");
  testing::ScopedSettings scope(base_settings());
  // The root comes from the same lookup the command uses, so the file written below is the one it
  // will read from this working directory.
  const auto root = *service::project_root();
  const auto path = project_device_selection_path_for_root(root);
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary: it truncates the old file and is closed at the end of the
  // statement, so the text is on disk before the next resolve.
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };

  // The extra "//./" still names the same root, since roots are compared by components, and the
  // blanks around the id are dropped. The fields for the name and runtime may be absent.
  write(R"({"projectRoot":")" + root.string() + R"(//./","udid":" X ","selectedAt":1})");
  EXPECT_EQ(*resolve_cli_device_udid(std::nullopt, std::nullopt, service.source()), "X");
  // A file recorded for another root is passed over without an error, and the single listed
  // simulator A is taken.
  write(R"({"projectRoot":"/elsewhere","udid":"X","selectedAt":1})");
  EXPECT_EQ(*resolve_cli_device_udid(std::nullopt, std::nullopt, service.source()), "A");
  // Valid JSON without the required fields is an error. Falling through to A here would quietly
  // act on a device the user did not choose.
  write("{}");
  auto damaged = resolve_cli_device_udid(std::nullopt, std::nullopt, service.source());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(), "parse simulator selection " + path.string());
}

// Without HOME the default files live under the shared runtime or temporary directory: the
// directories are made ours alone, and a file of someone else is not believed.
TEST_F(DeviceSelectionTest, WithoutHomeTheDefaultFilesArePrivate) {
  FakeSelectionService service("[" + sim("A", "a", false) + "]");
  namespace fs = std::filesystem;
  const auto state = home_.path() / "run" / "kelmora";
  fs::create_directories(state);
  // The directory starts out open to everyone, so the check below proves that writing tightens an
  // existing directory and not just a new one.
  fs::permissions(state, fs::perms::all);
  // HOME is left out of the snapshot, which sends the default files to the runtime directory.
  testing::ScopedSettings scope(env::Snapshot{{"XDG_RUNTIME_DIR", (home_.path() / "run").string()}});
  ProjectDeviceSelection selection;
  selection.project_root = *service::project_root();
  selection.udid = "X";
  selection.selected_at = 1;
  auto path = write_project_device_selection(selection);
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  EXPECT_EQ(path->parent_path(), state / "default-devices");
  // The mask drops the file type and leaves the permission bits, which must be exactly read, write
  // and search for the owner.
  for (const auto& dir : {state, state / "default-devices"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all) << dir;
  EXPECT_EQ(*resolve_cli_device_udid(std::nullopt, std::nullopt, service.source()), "X");

  // Giving a file to another user normally takes privileges, so without them the rest of the test
  // is skipped.
  if (::chown(path->c_str(), 65534, 65534) != 0) GTEST_SKIP() << "no other user to hand the file to";
  // The foreign file stops the command with an error. It is not treated as absent, which would
  // have given A.
  auto refused = resolve_cli_device_udid(std::nullopt, std::nullopt, service.source());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "read " + path->string() + ": " + path->string() +
                                             " is not a file owned by the current user");
}

TEST(DeviceSelectionHashTest, TheFileNameIsTheZeroKeyedSipHashOfTheRoot) {
  // Reference values: Python's bytes hash under PYTHONHASHSEED=0 (SipHash-1-3, zero keys).
  EXPECT_EQ(siphash13(std::string("\xff", 1)), 0x30406ea523c53defULL);
  testing::ScopedSettings scope(env::Snapshot{{"HOME", "/h"}});
  // The file name is the hash as sixteen hex digits. The value is pinned because a different hash
  // would leave defaults already stored under names that are no longer looked up.
  EXPECT_EQ(project_device_selection_path_for_root("/work/app"),
            std::filesystem::path("/h/.kelmora/default-devices/5f3981d8c3717dee.json"));
  EXPECT_EQ(project_device_selection_path_for_root("/work/app"), project_device_selection_path_for_root("/work/app"));
  EXPECT_NE(project_device_selection_path_for_root("/work/app"), project_device_selection_path_for_root("/work/ap"));
}

}  // namespace
}  // namespace kelmora::service_client
