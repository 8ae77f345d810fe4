// Stand-in for the per-user job loader, with the three verbs the service lifecycle uses:
//
//   launchctl print gui/<uid>/<label>      the job's state; a "pid = N" line while it runs,
//                                          exit 113 for a label that is not loaded
//   launchctl bootstrap gui/<uid> <plist>  loads the job: a keeper process (its own session)
//                                          runs ProgramArguments with EnvironmentVariables
//                                          added, appends to StandardOutPath/StandardErrorPath
//                                          and starts the job again 1 s after any exit
//   launchctl bootout gui/<uid>/<label>    stops the keeper and the job and forgets the label
//   launchctl bootout gui/<uid> <plist>
//
// Loaded jobs are recorded in KELMORA_LAUNCHD_DIR, else $XDG_RUNTIME_DIR/kelmora-launchd, else
// /tmp/kelmora-launchd-<uid>: one "<label>.json" per job with the keeper's and the job's pids and
// the keeper's start, so that a record outliving its keeper never names another process.
// The directory is kept private (0700, ours, no link) and a record is believed only when it is
// a regular file of ours, so no one else can have us signal a pid of their choosing.
// Every call is appended to $KELMORA_PLATFORM_LOG_DIR/launchctl.log when that is set.
// Fault switches (KELMORA_LAUNCHCTL_FAULTS, comma-separated): "print-bad-pid" writes a
// "pid = abc" line before the real one; "bootstrap-fail" refuses every bootstrap.
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "paths/executable.hpp"
#include "paths/private_dir.hpp"
#include "platform/plist_strings.hpp"
#include "platform/process_table.hpp"
#include "process/spawn.hpp"
#include "text/json.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kUnknownService = 113;

struct Job {
  std::string label;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
};

bool fault(std::string_view name) {
  auto faults = kelmora::env::get("KELMORA_LAUNCHCTL_FAULTS").value_or("");
  std::string_view rest = faults;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

fs::path state_dir() {
  if (auto dir = kelmora::env::get("KELMORA_LAUNCHD_DIR"); dir && !dir->empty()) return *dir;
  if (auto run = kelmora::env::get("XDG_RUNTIME_DIR"); run && !run->empty()) return fs::path(*run) / "kelmora-launchd";
  return fs::path("/tmp") / ("kelmora-launchd-" + std::to_string(::getuid()));
}

fs::path state_file(const std::string& label) { return state_dir() / (label + ".json"); }

void log_call(int argc, char** argv) {
  auto dir = kelmora::env::get("KELMORA_PLATFORM_LOG_DIR");
  if (!dir || dir->empty()) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  std::ofstream out(fs::path(*dir) / "launchctl.log", std::ios::app);
  out << "launchctl";
  for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
}

bool alive(pid_t pid) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  // An exited process its parent has not reaped yet is gone for every purpose here.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Why the state directory cannot be used (created 0700 when absent), or nothing.
std::optional<std::string> state_dir_refused() {
  auto ready = kelmora::paths::ensure_private_dir(state_dir());
  if (ready.ok()) return std::nullopt;
  return ready.error().to_string();
}

// A record that is a regular file of ours in a directory of ours, else none.
std::optional<json> read_state(const std::string& label) {
  if (state_dir_refused()) return std::nullopt;
  kelmora::fd::UniqueFd file(::open(state_file(label).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto state = kelmora::json::parse_nlohmann(text, false);
  if (!state.is_object()) return std::nullopt;
  return state;
}

// Replaces the record through a new temporary file of ours, so no reader sees half of one.
void write_state(const std::string& label, const json& state) {
  if (state_dir_refused()) return;
  auto path = state_file(label);
  std::string temporary = (state_dir() / ("." + label + ".json.tmp-XXXXXX")).string();
  kelmora::fd::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return;
  const std::string text = kelmora::json::dump(state);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!rest.empty() || ::close(file.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    ::unlink(temporary.c_str());
}

// When `pid` started, in clock ticks since boot: with the pid, what names one process.
std::uint64_t started(pid_t pid) { return kelmora::platform::process_start_time(pid).value_or(0); }

// The loaded job's state, with a keeper that still runs; a stale record is dropped. A keeper's
// pid may be another process's by now (the record outlived a reboot): its start must be the
// recorded one.
std::optional<json> loaded(const std::string& label) {
  auto state = read_state(label);
  if (!state) return std::nullopt;
  const pid_t keeper = state->value("keeper", 0);
  const auto start = state->find("keeperStart");
  if (!alive(keeper) || start == state->end() || !start->is_number_unsigned() ||
      start->get<std::uint64_t>() != started(keeper)) {
    std::error_code ec;
    fs::remove(state_file(label), ec);
    return std::nullopt;
  }
  return state;
}

std::optional<Job> read_job(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "Could not open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    why = "Bootstrap failed: 109: Invalid property list";
    return std::nullopt;
  }
  Job job;
  auto label = kelmora::platform::plist_string(plist_dict_get_item(root, "Label"));
  if (auto arguments = kelmora::platform::plist_strings(plist_dict_get_item(root, "ProgramArguments"))) job.arguments = std::move(*arguments);
  for (auto& [name, text] : kelmora::platform::plist_string_entries(plist_dict_get_item(root, "EnvironmentVariables")))
    job.environment.emplace_back(std::move(name), std::move(text));
  if (auto out = kelmora::platform::plist_string(plist_dict_get_item(root, "StandardOutPath"))) job.stdout_path = *out;
  if (auto err = kelmora::platform::plist_string(plist_dict_get_item(root, "StandardErrorPath"))) job.stderr_path = *err;
  plist_free(root);
  if (!label || label->empty() || job.arguments.empty()) {
    why = "Bootstrap failed: 22: Invalid argument";
    return std::nullopt;
  }
  job.label = *label;
  return job;
}

// "gui/<uid>" or "gui/<uid>/<label>": the label part, empty for a bare domain.
std::optional<std::string> target_label(std::string_view target) {
  if (!target.starts_with("gui/")) return std::nullopt;
  auto rest = target.substr(4);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(rest.substr(slash + 1));
}

int usage(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 64;
}

// The keeper: runs the job, starts it again one second after it exits, and on TERM ends it
// and forgets the label.
int keep(const std::string& plist_path) {
  std::string why;
  auto job = read_job(plist_path, why);
  if (!job) return 1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  json state = {{"label", job->label}, {"plist", plist_path}, {"keeper", ::getpid()}, {"keeperStart", started(::getpid())},
                {"job", 0}, {"runs", 0}, {"attempts", 0}};
  pid_t child = -1;
  bool stopping = false;
  auto wait_signal = [&](std::optional<std::chrono::milliseconds> limit) {
    siginfo_t info;
    if (!limit) return sigwaitinfo(&signals, &info) < 0 ? 0 : info.si_signo;
    timespec ts{static_cast<time_t>(limit->count() / 1000), static_cast<long>(limit->count() % 1000) * 1000000};
    return sigtimedwait(&signals, &info, &ts) < 0 ? 0 : info.si_signo;
  };
  auto reap = [&] {
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      state["job"] = 0;
      write_state(job->label, state);
    }
  };
  while (!stopping) {
    int out = ::open(job->stdout_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int err = ::open(job->stderr_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    kelmora::process::SpawnOptions options;
    options.new_session = true;
    options.environment = job->environment;
    options.setup = [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
      if (out >= 0) posix_spawn_file_actions_adddup2(actions, out, 1);
      else posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
      if (err >= 0) posix_spawn_file_actions_adddup2(actions, err, 2);
      else posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
    };
    state["attempts"] = state["attempts"].get<int>() + 1;
    std::vector<std::string> args(job->arguments.begin() + 1, job->arguments.end());
    auto spawned = kelmora::process::spawn(job->arguments.front(), args, options);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (spawned.ok()) {
      child = *spawned;
      state["job"] = child;
      state["runs"] = state["runs"].get<int>() + 1;
      write_state(job->label, state);
      while (child > 0 && !stopping) {
        int signo = wait_signal(std::nullopt);
        if (signo == SIGCHLD) reap();
        else if (signo != 0) stopping = true;
      }
    } else {
      write_state(job->label, state);
    }
    if (stopping) break;
    // KeepAlive: the job comes back one second after it ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int signo = wait_signal(left);
      if (signo != 0 && signo != SIGCHLD) stopping = true;
    }
  }
  if (child > 0) {
    // The job leads a session and a process group of its own: what it started ends with it.
    ::kill(-child, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child > 0 && std::chrono::steady_clock::now() < until) {
      (void)wait_signal(std::chrono::milliseconds(50));
      reap();
    }
    if (child > 0) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove(state_file(job->label), ec);
  return 0;
}

int print(const std::string& target) {
  auto label = target_label(target);
  if (!label || label->empty()) return usage("Unrecognized target specifier.");
  auto state = loaded(*label);
  std::string domain = target.substr(0, target.size() - label->size() - 1);
  if (!state) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %s\n", label->c_str(),
                 domain.substr(4).c_str());
    return kUnknownService;
  }
  pid_t job = state->value("job", 0);
  bool running = alive(job);
  std::ostringstream out;
  out << target << " = {\n"
      << "\tactive count = " << (running ? 1 : 0) << "\n"
      << "\tpath = " << state->value("plist", "") << "\n"
      << "\ttype = LaunchAgent\n"
      << "\tstate = " << (running ? "running" : "spawn scheduled") << "\n"
      << "\truns = " << state->value("runs", 0) << "\n";
  if (fault("print-bad-pid")) out << "\tpid = abc\n";
  if (running) out << "\tpid = " << job << "\n";
  out << "\tkeeper = " << state->value("keeper", 0) << "\n}\n";
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

int bootstrap(const std::string& domain, const std::string& plist_path) {
  auto label = target_label(domain);
  if (!label || !label->empty()) return usage("Unrecognized target specifier.");
  std::string why;
  auto job = read_job(plist_path, why);
  if (!job) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 5;
  }
  if (auto refused = state_dir_refused()) {
    std::fprintf(stderr, "Bootstrap failed: %s\n", refused->c_str());
    return 5;
  }
  if (fault("bootstrap-fail") || loaded(job->label)) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  auto self = kelmora::paths::running_executable();
  if (!self.ok()) return 1;
  kelmora::process::SpawnOptions options;
  options.new_session = true;
  options.setup = [](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  };
  std::string absolute = fs::absolute(plist_path).string();
  auto keeper = kelmora::process::spawn(self->string(), {"__keep", absolute}, options);
  if (!keeper.ok()) {
    std::fprintf(stderr, "Bootstrap failed: %d: %s\n", keeper.error().code, std::strerror(keeper.error().code));
    return 5;
  }
  // Loaded once the keeper has started the job (or failed to): the next call sees it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(*keeper, &status, WNOHANG) == *keeper) break;
    auto state = read_state(job->label);
    if (state && state->value("keeper", 0) == *keeper && state->value("attempts", 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

int bootout(const std::string& target, const std::optional<std::string>& plist_path) {
  auto label = target_label(target);
  if (!label) return usage("Unrecognized target specifier.");
  if (label->empty()) {
    if (!plist_path) return usage("Usage: launchctl bootout <domain-target> [service-path]");
    std::string why;
    auto job = read_job(*plist_path, why);
    if (!job) {
      std::fprintf(stderr, "Boot-out failed: 5: Input/output error\n");
      return 5;
    }
    *label = job->label;
  }
  auto state = loaded(*label);
  if (!state) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  pid_t keeper = state->value("keeper", 0);
  ::kill(keeper, SIGTERM);
  // The keeper forgets the label once its job has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(state_file(*label)) && alive(keeper) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "__keep" && args.size() == 2) return keep(args[1]);
  log_call(argc, argv);
  if (args.size() == 2 && args[0] == "print") return print(args[1]);
  if (args.size() == 3 && args[0] == "bootstrap") return bootstrap(args[1], args[2]);
  if (args.size() == 2 && args[0] == "bootout") return bootout(args[1], std::nullopt);
  if (args.size() == 3 && args[0] == "bootout") return bootout(args[1], args[2]);
  return usage("Usage: launchctl print <service-target> | bootstrap <domain-target> <path> | bootout <target> [path]");
}
