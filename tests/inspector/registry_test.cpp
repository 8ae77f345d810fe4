/*
 * Tests a JSON registry file in which server processes advertise inspectors to other processes on
 * the same machine. An advertisement is built from the configuration and settings, and publishing
 * or removing an entry then rewrites the file through a temporary name while a lock file beside it
 * is held. Readers take no lock and drop stale entries by age against a time the caller passes in,
 * which is why most cases hand over a fixed clock. The lock tests use forked children as rival
 * holders and writers, and check the ownership and mode of the directory that holds the file.
 */
#include "inspector/registry.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "service/record_file.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::inspector {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fixed "now" in Unix milliseconds. Publishing, pruning and reading take the time as an
// argument, so ages such as kNow + 45'001 are exact and no test has to sleep.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Aggregate initialisation, so the values must follow the field order: token, service id, registry
// path, server URL. Only the service id varies between instances here, which lets two
// advertisements share one file and still own different entries.
InspectorRegistryAdvertisement advertisement_in(const fs::path& dir, std::string service_id = "812:4310") {
  return {"token-a", std::move(service_id), dir / "inspectors.json", "http://127.0.0.1:4310"};
}

// A failed read becomes an empty string, so a missing file shows up as a text mismatch and not as
// a dereferenced error.
std::string read_text(const fs::path& path) {
  auto bytes = service::read_file_bytes(path);
  return bytes.ok() ? *bytes : std::string();
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask 07777
// drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The bind text must be a valid IP address, because the parse result is dereferenced unchecked.
config::Config config_with(std::string bind, std::string advertise_host) {
  config::Config config;
  config.access_token = "secret";
  config.port = 4311;
  config.bind = *net::IpAddress::parse(bind);
  config.advertise_host = std::move(advertise_host);
  return config;
}

TEST(RegistryAdvertisement, NamesThisProcessAndAReachableServerUrl) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"KELMORA_INSPECTOR_REGISTRY_PATH", "/reg"}});
  struct Case {
    const char* bind;
    const char* advertise;
    const char* url;
  };
  for (const auto& c : {
           Case{"127.0.0.1", "mac.example", "http://127.0.0.1:4311"},
           Case{"127.9.9.9", "mac.example", "http://127.0.0.1:4311"},
           Case{"0.0.0.0", "mac.example", "http://127.0.0.1:4311"},
           Case{"::", "mac.example", "http://127.0.0.1:4311"},
           Case{"::1", "mac.example", "http://127.0.0.1:4311"},
           Case{"192.168.1.20", "mac.example", "http://mac.example:4311"},
           Case{"192.168.1.20", "fe80::1", "http://[fe80::1]:4311"},
           Case{"192.168.1.20", "[fe80::1]", "http://[fe80::1]:4311"},
       }) {
    auto ad = InspectorRegistryAdvertisement::create(config_with(c.bind, c.advertise));
    EXPECT_EQ(ad.server_url, c.url) << c.bind << " " << c.advertise;
    EXPECT_EQ(ad.access_token, "secret");
    // Process id and port together form the service id, so two servers running on one machine
    // under different processes do not claim each other's entries.
    EXPECT_EQ(ad.service_id, std::to_string(::getpid()) + ":4311");
    EXPECT_EQ(ad.registry_path, fs::path("/reg/inspectors.json"));
  }
}

TEST(RegistryAdvertisement, FindsItsDirectoryFromTheSettings) {
  const fs::path fallback = fs::path("/tmp/t") / ("kelmora-" + std::to_string(::geteuid()));
  struct Case {
    env::Snapshot settings;
    fs::path dir;
  };
  // The order of precedence is the explicit path, then HOME, then TMPDIR. A variable that is set
  // but empty still counts as set: an empty explicit path gives an empty directory instead of
  // falling through to /h, and an empty HOME gives the relative ".kelmora".
  for (const auto& c : {
           Case{{{"KELMORA_INSPECTOR_REGISTRY_PATH", "/d"}, {"HOME", "/h"}}, "/d"},
           Case{{{"KELMORA_INSPECTOR_REGISTRY_PATH", ""}, {"HOME", "/h"}}, ""},
           Case{{{"HOME", "/h"}, {"TMPDIR", "/tmp/t"}}, "/h/.kelmora"},
           Case{{{"HOME", ""}, {"TMPDIR", "/tmp/t"}}, ".kelmora"},
           Case{{{"TMPDIR", "/tmp/t"}}, fallback},
       }) {
    kelmora::testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(inspector_registry_dir(), c.dir);
    // Only the per-user directory under TMPDIR counts as the private fallback; the HOME and
    // explicit locations do not.
    EXPECT_EQ(is_private_registry_fallback(c.dir), c.dir == fallback) << c.dir;
  }
  EXPECT_EQ(registry_lock_path("/d/inspectors.json"), fs::path("/d/inspectors.json.lock"));
  // The temporary name carries the process id and a number, so processes writing at once do not
  // share a temporary file. It sits beside the registry, which keeps a rename within one file
  // system.
  EXPECT_EQ(registry_temp_path("/d/inspectors.json", 0),
            fs::path("/d/inspectors.json." + std::to_string(::getpid()) + ".0.tmp"));
}

TEST(RegistryFile, IsWrittenInItsDeclaredFormWithMode0600) {
  kelmora::testing::TempDir dir;
  const auto path = dir.path() / "state" / "inspectors.json";
  {
    // The file exists beforehand with mode 0644, so the 0600 check further down proves that a
    // write does not inherit the permissions of the file it replaces.
    std::ofstream(dir.write("state/inspectors.json", "{}")).flush();
    ::chmod(path.c_str(), 0644);
  }
  InspectorRegistryFile document;
  // Covers the unusual values: a negative process id, a null info, an empty source list and two
  // entries sharing a service id. The info is given as z then a but is expected as a then z, since
  // nlohmann::json sorts object keys.
  document.inspectors.push_back({"tok", {"react-native"}, "9:1", Json{{"z", 1}, {"a", Json::object()}}, -4, "http://h:1", 5});
  document.inspectors.push_back({"t2", {}, "9:1", nullptr, 7, "http://h:1", 6});
  ASSERT_TRUE(write_registry_file(path, document).ok());
  // The exact bytes matter here: the entry fields keep the order shown, which is not alphabetical,
  // the indentation is two spaces, and no newline follows the last brace.
  EXPECT_EQ(read_text(path), R"({
  "version": 1,
  "inspectors": [
    {
      "accessToken": "tok",
      "availableSources": [
        "react-native"
      ],
      "serviceId": "9:1",
      "info": {
        "a": {},
        "z": 1
      },
      "processIdentifier": -4,
      "serverUrl": "http://h:1",
      "updatedAtUnixMs": 5
    },
    {
      "accessToken": "t2",
      "availableSources": [],
      "serviceId": "9:1",
      "info": null,
      "processIdentifier": 7,
      "serverUrl": "http://h:1",
      "updatedAtUnixMs": 6
    }
  ]
})");
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file stays behind.
  std::size_t files = 0;
  // Adds one for each regular file. A total of 1 also means that write_registry_file leaves no
  // lock file in the directory; locking belongs to the callers that publish and remove.
  for (const auto& entry : fs::directory_iterator(dir.path() / "state")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);

  auto back = read_registry_file(path);
  ASSERT_EQ(back.inspectors.size(), 2u);
  EXPECT_EQ(back.inspectors[0].info, (Json{{"a", Json::object()}, {"z", 1}}));
  EXPECT_EQ(back.inspectors[0].process_identifier, -4);
  EXPECT_EQ(back.inspectors[1].updated_at_unix_ms, 6u);
}

TEST(RegistryFile, ReadsAnythingButAWholeDocumentAsEmpty) {
  const std::string entry =
      R"({"accessToken":"t","availableSources":[],"serviceId":"1:2","info":{},"processIdentifier":1,"serverUrl":"u","updatedAtUnixMs":1})";
  // The parser accepts an unfamiliar version number and hands it back unchanged; it is pruning
  // that sets it to 1.
  EXPECT_EQ(parse_registry_file(R"({"version":7,"inspectors":[)" + entry + "]}")->version, 7u);
  // Parsing is all or nothing. One malformed entry after a valid one rejects the whole document,
  // as do a missing or negative version, a missing field, a source that is not a string, a byte
  // that is not UTF-8 and a top level that is not an object.
  for (const std::string& text : {
           std::string(R"({"inspectors":[]})"),
           std::string(R"({"version":1})"),
           std::string(R"({"version":-1,"inspectors":[]})"),
           std::string(R"({"version":1,"inspectors":[{"accessToken":"t","availableSources":[],"serviceId":"1:2","info":{},"processIdentifier":1,"updatedAtUnixMs":1}]})"),
           std::string(R"({"version":1,"inspectors":[)") + entry + R"(,{"accessToken":1}]})",
           std::string(R"({"version":1,"inspectors":[{"accessToken":"t","availableSources":[1],"serviceId":"1:2","info":{},"processIdentifier":1,"serverUrl":"u","updatedAtUnixMs":1}]})"),
           std::string("{\"version\":1,\"inspectors\":[],\"x\":\"\xff\"}"),
           std::string("[]"),
           std::string("not json"),
       }) {
    EXPECT_FALSE(parse_registry_file(text).has_value()) << text;
  }
  kelmora::testing::TempDir dir;
  // A file that does not exist reads as an empty version 1 document, so the first publisher needs
  // no separate set-up step.
  auto missing = read_registry_file(dir.path() / "none.json");
  EXPECT_EQ(missing.version, 1u);
  EXPECT_TRUE(missing.inspectors.empty());
}

TEST(RegistryFile, PruningKeepsEntriesUpTo45SecondsOld) {
  InspectorRegistryFile document;
  document.version = 3;
  // Each entry stores its age as its process id, so the surviving ids name the surviving ages. The
  // limit is inclusive: 45'000 stays, 45'001 goes, and the order of the rest is kept.
  for (std::uint64_t age : {0u, 45'000u, 45'001u, 10u})
    document.inspectors.push_back({"t", {}, "s", nullptr, static_cast<std::int64_t>(age), "u", kNow - age});
  prune_registry_file(document, kNow);
  EXPECT_EQ(document.version, 1u);
  std::vector<std::int64_t> kept;
  for (const auto& entry : document.inspectors) kept.push_back(entry.process_identifier);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 45'000, 10}));
  // A clock near the epoch cuts off nothing.
  prune_registry_file(document, 10);
  // With unsigned arithmetic 10 - 45'000 would wrap to a huge cutoff and drop all three entries,
  // so the cutoff has to stop at zero. Entries stamped later than "now" are kept as well.
  EXPECT_EQ(document.inspectors.size(), 3u);
}

TEST(RegistryFile, PublishingKeepsOneEntryPerProcessAndInstance) {
  kelmora::testing::TempDir dir;
  auto mine = advertisement_in(dir.path());
  auto other = advertisement_in(dir.path(), "900:4400");
  // An entry is keyed by service id and process id together. The fourth call matches the first and
  // replaces it, while the second differs in service id and the third in process id, so four
  // publishes leave three entries.
  ASSERT_TRUE(publish_registry_entry(mine, 42, Json{{"source", "swiftui"}}, kNow).ok());
  ASSERT_TRUE(publish_registry_entry(other, 42, Json::object(), kNow).ok());
  ASSERT_TRUE(publish_registry_entry(mine, 43, Json::object(), kNow).ok());
  ASSERT_TRUE(publish_registry_entry(mine, 42, Json{{"source", "tesselweaver"}}, kNow + 5).ok());

  auto entries = read_published_inspectors(mine.registry_path, kNow + 5);
  ASSERT_EQ(entries.size(), 3u);
  // A republished entry moves to the end, so the order is 900:4400 with 42, then 43, then the
  // renewed 42.
  EXPECT_EQ(entries[0].service_id, "900:4400");
  EXPECT_EQ(entries[1].process_identifier, 43);
  const auto& last = entries[2];
  EXPECT_EQ(last.process_identifier, 42);
  EXPECT_EQ(last.service_id, "812:4310");
  EXPECT_EQ(last.access_token, "token-a");
  EXPECT_EQ(last.server_url, "http://127.0.0.1:4310");
  // The sources are derived from the info given to publish, and the renewed entry no longer
  // carries "swiftui" from the first call.
  EXPECT_EQ(last.available_sources, (std::vector<std::string>{"tesselweaver"}));
  EXPECT_EQ(last.updated_at_unix_ms, kNow + 5);

  // Removing touches only this instance's entry; stale entries of others go with the write.
  ASSERT_TRUE(remove_registry_entry(mine, 42, kNow + 45'001).ok());
  // Reading at kNow hides nothing by age, so an empty result proves that the two other entries,
  // 45'001 ms old at the removal, were really dropped from the file.
  auto left = read_published_inspectors(mine.registry_path, kNow);
  ASSERT_EQ(left.size(), 0u);
  EXPECT_EQ(read_registry_file(mine.registry_path).inspectors.size(), 0u);
  // Seen by a reader an age later, without any write.
  ASSERT_TRUE(publish_registry_entry(other, 1, Json::object(), kNow).ok());
  EXPECT_EQ(read_published_inspectors(mine.registry_path, kNow + 45'000).size(), 1u);
  EXPECT_EQ(read_published_inspectors(mine.registry_path, kNow + 45'001).size(), 0u);
}

// A child process that holds the registry lock until the test lets it go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& registry_path) {
    // One pipe reports that the lock is taken, the other keeps the child waiting. A separate
    // process is used so that the lock is contended just as it is between real servers.
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    // The child never leaves this branch: it ends through _exit, which skips the test framework's
    // teardown. It also closes its copy of the release pipe's write end, without which its read
    // would never see end of file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // O_CREAT makes the lock file but not its directory, so the directory must exist before a
      // holder is built.
      int fd = ::open(registry_lock_path(registry_path).c_str(), O_WRONLY | O_CREAT, 0666);
      int ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      char byte = ok ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  // Closing the pipe ends the child's blocking read, and waiting for its exit guarantees that the
  // kernel has dropped the flock before this returns. Resetting pid_ makes a second call, such as
  // the destructor's, do nothing.
  void let_go() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(RegistryLock, AnotherHolderMakesAcquiringGiveUpInsteadOfWaiting) {
  kelmora::testing::TempDir dir;
  auto ad = advertisement_in(dir.path() / "reg");
  // Publishing first creates the "reg" directory that the holder needs, and leaves process 5 in
  // the file for the reader check below.
  ASSERT_TRUE(publish_registry_entry(ad, 5, Json::object(), kNow).ok());
  LockHolder holder(ad.registry_path);

  const auto began = std::chrono::steady_clock::now();
  // The elapsed time must reach the full 100 ms of patience, so acquiring keeps trying until then
  // and does not give up at the first refusal. The error is the one a non-blocking flock reports.
  auto lock = RegistryFileLock::acquire(ad.registry_path, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), error::system_error(EWOULDBLOCK).message());

  // Publishing gives up after its patience; readers still see the whole file.
  EXPECT_FALSE(publish_registry_entry(ad, 6, Json::object(), kNow).ok());
  // Reading succeeds while the child still holds the lock, and shows process 5 without the refused
  // 6.
  auto seen = read_published_inspectors(ad.registry_path, kNow);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].process_identifier, 5);

  holder.let_go();
  // Zero patience still makes one attempt. The temporary lock is released at the end of this
  // statement, which lets the publish on the next line take it.
  EXPECT_TRUE(RegistryFileLock::acquire(ad.registry_path, std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(publish_registry_entry(ad, 6, Json::object(), kNow).ok());
}

TEST(RegistryLock, ConcurrentWriterProcessesLoseNoEntry) {
  kelmora::testing::TempDir dir;
  const auto path = dir.path() / "inspectors.json";
  constexpr int kWriters = 4, kEntries = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each writer has its own service id and uses the loop index as process id, which gives 4 ×
      // 25 = 100 distinct keys. Any missing key is therefore an update lost between a read and a
      // write.
      InspectorRegistryAdvertisement ad{"t", "writer:" + std::to_string(w), path, "http://127.0.0.1:1"};
      int failures = 0;
      // Counts the refused publishes and passes the count back as the exit status, where at most
      // 25 fits easily.
      for (int i = 0; i < kEntries; ++i) failures += !publish_registry_entry(ad, i, Json::object(), kNow).ok();
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  // A publish may give up when the lock stays taken past its patience (a loaded machine); each
  // writer reports how many did. Every publish that succeeded must still be in the file.
  int given_up = 0;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    given_up += WEXITSTATUS(status);
  }
  // Guards against an empty pass: if every publish gave up, the comparison below would hold at 0
  // == 0.
  EXPECT_LT(given_up, kWriters * kEntries);
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const auto& entry : read_published_inspectors(path, kNow)) seen.insert({entry.service_id, entry.process_identifier});
  // With 3 publishes given up, for example, exactly 97 keys must remain.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEntries - given_up));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RegistryLock, TheTemporaryFallbackIsAPrivateDirectoryOfThisUser) {
  kelmora::testing::TempDir tmp;
  // HOME and the explicit path are absent from these settings, so the lookup falls through to the
  // TMPDIR directory.
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"TMPDIR", tmp.path().string()}});
  const auto dir = inspector_registry_dir();
  ASSERT_EQ(dir, tmp.path() / ("kelmora-" + std::to_string(::geteuid())));

  ASSERT_TRUE(RegistryFileLock::acquire(dir / "inspectors.json").ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(RegistryFileLock::acquire(dir / "inspectors.json").ok());
  // The mode is put back on each acquire, not just when the directory is created.
  EXPECT_EQ(mode_of(dir), 0700u);

  // Another user's directory (or a link to one) under that name is refused.
  fs::remove_all(dir);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  // The link is refused even though its target belongs to this same user, and the check below
  // confirms that nothing was written through it.
  auto linked = RegistryFileLock::acquire(dir / "inspectors.json");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().message().find("symbolic link"), std::string::npos) << linked.error().message();
  EXPECT_FALSE(publish_registry_entry({"t", "1:1", dir / "inspectors.json", "u"}, 1, Json::object(), kNow).ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "inspectors.json"));
  // Only root can give a directory to another user, so the ownership case runs just for root.
  if (::geteuid() == 0) {
    fs::remove(dir);
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    auto foreign = RegistryFileLock::acquire(dir / "inspectors.json");
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().message().find("owned by another user"), std::string::npos);
  }
}

TEST(RegistryLock, TheStateDirectoryIsMadePrivateAndANamedFolderLeftAsItIs) {
  kelmora::testing::TempDir tmp;
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"HOME", (tmp.path() / "home").string()}});
  ASSERT_TRUE(RegistryFileLock::acquire(inspector_registry_dir() / "inspectors.json").ok());
  EXPECT_EQ(mode_of(tmp.path() / "home/.kelmora"), 0700u);

  fs::create_directory(tmp.path() / "named");
  ::chmod((tmp.path() / "named").c_str(), 0755);
  // HOME stays set, so this also shows the explicit path winning. A folder the user names keeps
  // its 0755, whereas the default state directory is tightened to 0700.
  kelmora::testing::ScopedSettings named(
      env::Snapshot{{"HOME", (tmp.path() / "home").string()}, {"KELMORA_INSPECTOR_REGISTRY_PATH", (tmp.path() / "named").string()}});
  ASSERT_TRUE(RegistryFileLock::acquire(inspector_registry_dir() / "inspectors.json").ok());
  EXPECT_EQ(mode_of(tmp.path() / "named"), 0755u);
}

}  // namespace
}  // namespace kelmora::inspector
