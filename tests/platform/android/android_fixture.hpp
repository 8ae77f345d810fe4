/*
 * Gives tests a simulated Android SDK they control and observe through files in the temporary
 * home. Faults and rules are written there as JSON before a tool or emulator runs, and the
 * emulator's record, its events and the log of tool calls are read back from there. An AVD has to
 * be created before its emulator is started, and the start picks the port that the serial and
 * adb_on depend on. ConsoleClient talks to such a port directly, without adb.
 */
#pragma once
// A temporary home with the build's overlay as platform root: the simulated Android SDK's
// tools run under it, AVDs are created with avdmanager, and emulators are started with the
// emulator tool on console ports of their own (outside the range adb scans and the kernel's
// ephemeral ports), so tests run side by side; they are stopped and reaped at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd/unique_fd.hpp"
#include "process/child.hpp"
#include "process/run.hpp"
#include "process/spawn.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"
#include "support/eventually.hpp"

namespace kelmora::testing {

namespace fs = std::filesystem;

// The probe socket closes on return, so the answer holds only for that moment; own_console_port
// pairs it with a lock. A socket that can't be created counts as a port in use.
inline bool port_free(std::uint16_t port) {
  fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return socket && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

//! A console port of this test process, between 20000 and 28000 (below the kernel's ephemeral
//! ports): test processes claim a port with a lock file held until they end, so two never
//! pick the same one.
inline std::uint16_t own_console_port() {
  // Ports go in steps of 4, which leaves room for the pair an emulator takes. Pid 4321 starts at
  // 20000 + 321 * 4 = 21284; the highest start is 27996, so its partner 27997 stays below 28000.
  // Later calls go on from where the last one stopped.
  static std::uint16_t next = static_cast<std::uint16_t>(20000 + (::getpid() % 2000) * 4);
  // Closing a descriptor would drop its lock, so the claims stay here until the process ends.
  static std::vector<fd::UniqueFd> claims;
  const fs::path dir = fs::temp_directory_path() / "kelmora-android-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The range holds 2000 steps of 4, so this tries each port once.
  for (int tries = 0; tries < 2000; ++tries) {
    const std::uint16_t port = next;
    // Moves on before the checks, so that a continue below doesn't try the same port again. 27996
    // wraps to 20000.
    next = static_cast<std::uint16_t>(next + 4 >= 28000 ? 20000 : next + 4);
    // The lock belongs to the open file, which a child would share by inheriting the descriptor.
    // Without O_CLOEXEC an emulator could keep the claim after this process ended.
    fd::UniqueFd claim(::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // Skips a claimed port instead of waiting for it. A fresh open also conflicts with this
    // process's own claims, so a port isn't handed out twice after wrapping.
    if (!claim || ::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The emulator uses both ports. If either is taken, claim goes out of scope and the lock is
    // released.
    if (port_free(port) && port_free(static_cast<std::uint16_t>(port + 1))) {
      claims.push_back(std::move(claim));
      return port;
    }
  }
  ADD_FAILURE() << "no free console port";
  return 0;
}

//! A console connection: lines out, replies in (up to an "OK" line, a "KO" line, an "OK:" line
//! or the close).
class ConsoleClient {
 public:
  // A refused connection isn't a test failure here; callers ask connected() before they send.
  explicit ConsoleClient(std::uint16_t port) {
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed console into an error; otherwise SIGPIPE would end
    // the whole test process. A partial send fails as well.
    ASSERT_EQ(::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  //! What arrives within `wait` (one read at most), empty when nothing; nullopt on close.
  std::optional<std::string> read_some(std::chrono::milliseconds wait) {
    pollfd fd{socket_.get(), POLLIN, 0};
    // A poll error looks like a timeout, so reply() tries again until its deadline.
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return std::string();
    char buffer[4096];
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  //! One whole reply; `closed` tells whether the console closed the connection instead.
  std::string reply(bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // An earlier read may have brought in more than one reply, so the buffer is searched before
      // the socket is waited on.
      if (auto done = complete()) return *done;
      auto more = read_some(std::chrono::milliseconds(100));
      if (!more) {
        // Only ever set to true, so the caller has to initialise it to false. The text received
        // before the close is still returned.
        if (closed) *closed = true;
        return std::exchange(pending_, {});
      }
      pending_ += *more;
    }
    ADD_FAILURE() << "no complete reply; so far: " << pending_;
    return std::exchange(pending_, {});
  }
  std::string command(const std::string& line) {
    send(line);
    return reply();
  }

 private:
  // Takes the first whole reply out of pending_ and leaves the rest for the next call: from
  // "a\r\nOK\r\nb" it returns "a\r\nOK\r\n" and keeps "b". A last line without its line break is
  // not judged yet, since more of it may come.
  std::optional<std::string> complete() {
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto first = line.find_first_not_of(' ');
      const std::string trimmed = first == std::string::npos ? "" : line.substr(first);
      // A bare OK has to be the whole line, so a data line such as "OKAY" doesn't end the reply;
      // KO counts with whatever follows it.
      if (trimmed == "OK" || trimmed.starts_with("OK:") || trimmed.starts_with("KO")) {
        std::string out = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return out;
      }
    }
    return std::nullopt;
  }

  fd::UniqueFd socket_;
  bool connected_ = false;
  std::string pending_;
};

class AndroidFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env::Snapshot settings{{"HOME", home().string()}, {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY}};
    // The sanitizer build's settings (leak suppressions) reach the stand-ins too.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) settings[name] = value;
    settings_ = std::make_unique<ScopedSettings>(std::move(settings));
  }

  void TearDown() override {
    // The waits block, so the emulators have ended before the temporary home they write to is
    // destroyed. Those already reaped by exited() are no longer in running_, so their pids, which
    // may be in use again, get no signal.
    for (auto& [name, pid] : running_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path sdk() const { return fs::path(KELMORA_TEST_OVERLAY) / "Library/Android/sdk"; }
  fs::path avd_dir(const std::string& name) const { return home() / ".android/avd" / (name + ".avd"); }
  fs::path state_dir() const { return home() / ".android/kelmora"; }

  process::Output tool(const std::string& relative, const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    process::RunOptions options;
    options.stdin_text = std::move(input);
    options.timeout = timeout;
    auto ran = process::run((sdk() / relative).string(), args, options);
    // Only a run that fails to complete is a test failure here. A nonzero exit status is returned
    // for the caller to check.
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().to_string());
    return ran.ok() ? *ran : process::Output{};
  }
  process::Output adb(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return tool("platform-tools/adb", args, std::move(input));
  }
  //! adb -s <the emulator of `name`> ARGS…
  process::Output adb_on(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", serial(name)});
    return adb(args);
  }
  process::Output avdmanager(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return tool("cmdline-tools/latest/bin/avdmanager", args, std::move(input));
  }

  void create_avd(const std::string& name, const std::string& package = "system-images;android-34;google_apis;x86_64",
                  const std::string& device = "pixel_8") {
    // The input answers avdmanager's question about a custom hardware profile.
    auto out = avdmanager({"create", "avd", "--name", name, "--package", package, "--device", device}, "no\n");
    ASSERT_EQ(out.status, 0) << out.stderr_text;
  }
  void write_faults(const std::string& name, const nlohmann::json& faults) {
    std::ofstream(avd_dir(name) / "faults.json") << kelmora::json::dump(faults);
  }
  void write_rules(const nlohmann::json& rules) {
    // A test may write rules before any tool has created this directory.
    fs::create_directories(state_dir());
    std::ofstream(state_dir() / "rules.json") << kelmora::json::dump(nlohmann::json{{"rules", rules}});
  }

  //! Starts the emulator of `name` as the services does (own session, descriptors 0-2 on
  //! /dev/null) with the boot delays in `boot` (none by default) and waits for its record.
  pid_t start_emulator(const std::string& name, nlohmann::json boot = {{"onlineMs", 0}, {"bootedMs", 0}}) {
    // Keeps the faults a test wrote earlier and replaces only their "boot" entry; a missing or
    // unreadable file starts as an empty object.
    auto faults = read_json(avd_dir(name) / "faults.json");
    if (!faults.is_object()) faults = nlohmann::json::object();
    faults["boot"] = std::move(boot);
    write_faults(name, faults);
    const std::uint16_t port = own_console_port();
    ports_[name] = port;
    auto pid = process::spawn((sdk() / "emulator/emulator").string(),
                              {"-avd", name, "-no-window", "-no-audio", "-gpu", "host", "-ports",
                               std::to_string(port) + "," + std::to_string(port + 1), "-share-vid"},
                              {.setup =
                                   [](posix_spawn_file_actions_t* actions) {
                                     posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0);
                                     posix_spawn_file_actions_adddup2(actions, 0, 1);
                                   },
                               .new_session = true});
    EXPECT_TRUE(pid.ok());
    if (!pid.ok()) return -1;
    running_[name] = *pid;
    // An emulator that ends early also ends the wait, without a failure, so a test of a failed
    // start can go on to exit_status_. The pid returned may then already be reaped.
    EXPECT_TRUE(eventually([&] { return fs::exists(avd_dir(name) / "emulator.json") || exited(name); }))
        << "the emulator of " << name << " did not start";
    return *pid;
  }
  //! Whether the emulator process of `name` ended; reaps it and records its status.
  bool exited(const std::string& name) {
    auto found = running_.find(name);
    // A name that was never started counts as ended too.
    if (found == running_.end()) return true;
    int status = 0;
    if (::waitpid(found->second, &status, WNOHANG) != found->second) return false;
    // Uses the shell's convention: an emulator killed by signal 9 is recorded as 137.
    exit_status_[name] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running_.erase(found);
    return true;
  }
  // Throws std::out_of_range for a name that start_emulator hasn't seen, and so do serial and
  // adb_on.
  std::uint16_t port(const std::string& name) { return ports_.at(name); }
  std::string serial(const std::string& name) { return "emulator-" + std::to_string(port(name)); }

  static nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path);
    return kelmora::json::parse_nlohmann(in, false);
  }
  static std::vector<nlohmann::json> read_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(kelmora::json::parse_nlohmann(line, false));
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& name) const {
    return read_lines(avd_dir(name) / "device/events.ndjson");
  }
  std::vector<nlohmann::json> calls(const std::string& tool = "") const {
    std::vector<nlohmann::json> out;
    // Keeps the log's order. Without a tool name every line is returned, so calls().size() serves
    // as a mark for the calls that follow.
    for (auto& call : read_lines(state_dir() / "calls.ndjson"))
      if (tool.empty() || call.value("tool", "") == tool) out.push_back(std::move(call));
    return out;
  }
  std::string stage(const std::string& name) const {
    auto record = read_json(avd_dir(name) / "emulator.json");
    // wait_for_stage polls this, possibly before the record is there or whole; that reads as an
    // empty stage and the polling goes on.
    return record.is_object() ? record.value("stage", "") : "";
  }
  void wait_for_stage(const std::string& name, const std::string& wanted) {
    EXPECT_TRUE(eventually([&] { return stage(name) == wanted; })) << name << " is " << stage(name);
  }

  TempDir dir_;
  // Declared after dir_, so the settings are undone before the directory they point to goes away.
  std::unique_ptr<ScopedSettings> settings_;
  std::map<std::string, pid_t> running_;
  std::map<std::string, int> exit_status_;
  std::map<std::string, std::uint16_t> ports_;
};

}  // namespace kelmora::testing
