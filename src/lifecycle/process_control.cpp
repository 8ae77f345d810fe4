/*
 * Decides which processes are KelMora services of this user and ends them by running `kill`. Two
 * paths lead to a signal: a metadata record whose pid is compared with the process table, and `ps`
 * text parsed into candidates whose pid is then looked up again. Both yield a SignalTarget, a
 * group or a single process, and terminate_target sends it TERM, waits, and sends KILL if it is
 * still there. Nothing is remembered between calls, so an identity check holds only for the moment
 * it is made and belongs right before the signal.
 */
#include "lifecycle/process_control.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "lifecycle/common.hpp"
#include "lifecycle/supervisor.hpp"
#include "logging/logging.hpp"
#include "process/child.hpp"
#include "process/run.hpp"
#include "service/metadata.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::lifecycle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelmora::service";

// Runs `kill` with `args`, output discarded; its exit status, or none when it could not run.
std::optional<int> run_kill(std::vector<std::string> args) {
  process::RunOptions options;
  options.search_path = true;
  auto out = process::run("kill", args, options);
  if (!out.ok()) return std::nullopt;
  return out->status;
}

// The guard in front of the signal primitives: true means that the caller must return without
// running `kill`. The refusal is logged, so a bad pid leaves a trace.
bool refused(std::uint32_t pid) {
  if (signal_target_allowed(pid)) return false;
  logging::warn(kTarget, "Refusing to signal pid {}: it is pid 0 or 1, this process or its process group", pid);
  return true;
}

}  // namespace

bool signal_target_allowed(std::uint32_t pid) {
  // `kill` takes 0 as the caller's own process group, and 1 is init. Negated for a group signal, 1
  // would become `-1`, which addresses every process the user may signal.
  if (pid <= 1) return false;
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  // Negated by signal_process_group, this id would reach this process along with the rest of its
  // group.
  return pid != static_cast<std::uint32_t>(::getpgrp());
}

// False covers several cases: a refused pid, a child reaped just now, a zombie, a `kill` that
// could not run, and one that failed because the pid is unused or belongs to a user we may not
// signal.
bool process_exists(std::uint32_t pid) {
  if (refused(pid)) return false;
  // A child of this process that has exited stays visible to `kill -0` until it is reaped.
  int status = 0;
  // WNOHANG gives 0 for a child that still runs and -1 for a pid that is not our child, so only an
  // exited child returns its pid. The call reaps that child, which means a later waitpid elsewhere
  // can no longer get its exit status.
  if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) return false;
  // Signal 0 delivers nothing and only tests whether the pid exists and may be signalled.
  auto rc = run_kill({"-0", std::to_string(pid)});
  // A process that has exited and waits for its parent (which may be slow to reap it, as some
  // container init processes are) still answers `kill -0`.
  return rc && *rc == 0 && !process::zombie(pid);
}

// `signal` is the bare name, such as "TERM". The result of `kill` is dropped; the terminate
// functions learn the effect from gone_within instead.
void signal_process(std::uint32_t pid, std::string_view signal) {
  if (refused(pid)) return;
  (void)run_kill({"-" + std::string(signal), std::to_string(pid)});
}

// For pid 4321 and "TERM" this runs `kill -TERM -- -4321`. The `--` makes the tool read the
// negative number as a process group and not as another option.
void signal_process_group(std::uint32_t pid, std::string_view signal) {
  if (refused(pid)) return;
  (void)run_kill({"-" + std::string(signal), "--", "-" + std::to_string(pid)});
}

// True means that `pid` still exists after both waits; a refused pid gives false, just like one
// that has gone. The waits look at `pid` itself, not at the other members of its group.
bool terminate_process_group_with_kill_timeout(std::uint32_t pid, std::chrono::nanoseconds term_wait,
                                               std::chrono::nanoseconds kill_wait) {
  if (refused(pid)) return false;
  // The pid is signalled as well as the group, because when no group has this number the first
  // call reaches nothing.
  signal_process_group(pid, "TERM");
  signal_process(pid, "TERM");
  if (gone_within(pid, term_wait)) return false;
  signal_process_group(pid, "KILL");
  signal_process(pid, "KILL");
  return !gone_within(pid, kill_wait);
}

// The pid is signalled as given, without being compared with a record, so the caller must already
// know that it is the service's.
error::Status terminate_service_metadata(std::uint32_t pid) {
  (void)terminate_process_group_with_kill_timeout(pid, std::chrono::seconds(5), std::chrono::seconds(2));
  std::error_code ec;
  // With an error code a missing file or a failed removal does not throw, and the function reports
  // success in either case.
  fs::remove(service::service_metadata_path(), ec);
  return {};
}

// `program` is the index of the service's own program, and the options start three places later.
// For `kelmora service run --server-kind workspace` it is 0 and the options start at 3; under the
// supervisor it is 4 and they start at 7.
std::optional<ServiceProcessArguments> service_process_arguments(const std::vector<std::string>& arguments) {
  ServiceProcessArguments out;
  std::size_t program = 0;
  // The script must match supervisor_script() in full. Any other `sh -c` keeps `program` at 0 and
  // fails the next test, since its second argument is `-c` and not `service`.
  if (arguments.size() >= 4 && arguments[1] == "-c" && arguments[2] == supervisor_script() &&
      arguments[3] == "kelmora-supervisor") {
    out.supervisor = true;
    program = 4;
  }
  // The size is tested first, so the two index reads stay within the vector.
  if (arguments.size() < program + 3 || arguments[program + 1] != "service" || arguments[program + 2] != "run")
    return std::nullopt;
  out.executable = arguments[program];
  auto value_of = [&](std::string_view option) {
    // The first occurrence wins, and an option that is the very last argument has no value and
    // counts as absent.
    for (std::size_t i = program + 3; i + 1 < arguments.size(); ++i)
      if (arguments[i] == option) return arguments[i + 1];
    return std::string();
  };
  out.metadata_path = value_of("--metadata-path");
  out.server_kind = value_of("--server-kind");
  return out;
}

namespace {

// Whether a program path as a command line gave it names `recorded`: the same text, or the same
// file once both are resolved.
bool same_executable(std::string_view running, const fs::path& recorded) {
  // This comparison comes first because fs::canonical fails for a file that does not exist, and a
  // recorded binary may have been removed since. Where both exist, canonical lets a symlink match
  // the file it points to.
  if (service::same_path(fs::path(running), recorded)) return true;
  std::error_code ec;
  auto a = fs::canonical(fs::path(running), ec);
  if (ec) return false;
  auto b = fs::canonical(recorded, ec);
  return !ec && a == b;
}

// The kernel's path of a process's executable: for a file replaced since the start (a rebuild,
// an upgrade), the path it had, which the link shows with " (deleted)" after it.
std::string_view executable_path_had(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  // The suffix is cut only when no file bears the full name, as a real file may be called `tool
  // (deleted)`. Otherwise `/opt/kelmora (deleted)` becomes `/opt/kelmora`. The result is a view
  // into the caller's string.
  if (link.ends_with(kDeleted) && !fs::exists(fs::path(link), ec)) link.remove_suffix(kDeleted.size());
  return link;
}

// A record's seconds are whole, and the start read from the process table counts from a boot
// time that moves with every step of the clock (a time sync after boot). The slack only lets in
// a later service of this very record, never another program.
constexpr std::uint64_t kStartSlackSeconds = 60;

}  // namespace

// A pid proves nothing by itself, as the system reuses the numbers, so owner, start, command line
// and executable must all agree. For a record without start ticks and with `started_at` 1000, a
// process started at 1060 passes and one started at 1061 does not.
bool is_recorded_service(const platform::ProcessIdentity& identity, const service::ServiceMetadata& record,
                         const fs::path& record_path, std::uint32_t uid) {
  if (identity.uid != uid) return false;
  // A record that names the pid's start in ticks since boot is compared on that alone: the wall
  // clock may have stepped any distance since.
  if (record.process_start ? identity.start_ticks != *record.process_start
                           : identity.started_at > record.started_at + kStartSlackSeconds)
    return false;
  auto service = service_process_arguments(identity.arguments);
  // An empty metadata path is turned away even for the standard service.json, so the login job's
  // process never matches a record here.
  if (!service || service->metadata_path.empty()) return false;
  if (!service::same_path(service->metadata_path, record_path) &&
      !service::same_path(record_path, service::service_metadata_path()))
    return false;
  // The service itself may run under a path that no longer names its file; the kernel's answer
  // for its executable is asked too.
  return same_executable(service->executable, record.binary_path) ||
         (!service->supervisor && same_executable(executable_path_had(identity.executable), record.binary_path));
}

std::optional<platform::ProcessIdentity> recorded_service_process(const service::ServiceMetadata& record,
                                                                   const fs::path& record_path) {
  // The pid comes from a file, and its number may by now be this very process, so it is tested
  // before the lookup.
  if (!signal_target_allowed(record.pid)) return std::nullopt;
  auto identity = platform::process_identity(record.pid);
  if (!identity || !is_recorded_service(*identity, record, record_path, ::geteuid())) return std::nullopt;
  return identity;
}

// With pid 500 leading group 500 the target is group 500. With pid 501 in group 500 it is group
// 500 if process 500 has the same owner and a service or supervisor command line; if 500 is a
// shell, it is 501 alone.
SignalTarget signal_target_for(std::uint32_t pid, const platform::ProcessIdentity& identity) {
  if (identity.pgid == pid) return {pid, true};
  if (auto leader = platform::process_identity(identity.pgid);
      leader && leader->uid == identity.uid && service_process_arguments(leader->arguments))
    return {identity.pgid, true};
  return {pid, false};
}

std::optional<SignalTarget> service_process_target(std::uint32_t pid, std::string_view server_kind) {
  if (!signal_target_allowed(pid)) return std::nullopt;
  auto identity = platform::process_identity(pid);
  if (!identity || identity->uid != ::geteuid()) return std::nullopt;
  auto service = service_process_arguments(identity->arguments);
  if (!service) return std::nullopt;
  // An empty `server_kind` accepts each kind, but the next test then still demands a metadata
  // path.
  if (!server_kind.empty() && service->server_kind != server_kind) return std::nullopt;
  // The login job's command line is the one without a metadata path.
  if (service->metadata_path.empty() && server_kind != "launch-agent") return std::nullopt;
  return signal_target_for(pid, *identity);
}

bool terminate_target(const SignalTarget& target, std::chrono::nanoseconds term_wait,
                      std::chrono::nanoseconds kill_wait) {
  if (target.group) return terminate_process_group_with_kill_timeout(target.id, term_wait, kill_wait);
  // Tested up front so that a refused id ends the call before any wait; the group branch does the
  // same for itself.
  if (refused(target.id)) return false;
  signal_process(target.id, "TERM");
  if (gone_within(target.id, term_wait)) return false;
  signal_process(target.id, "KILL");
  return !gone_within(target.id, kill_wait);
}

// True says that the pid was still the recorded service and has been signalled, not that it is
// gone, as the result of terminate_target is dropped. The record file is left for the caller to
// remove.
bool terminate_recorded_service(const service::ServiceMetadata& record, const fs::path& record_path) {
  auto identity = recorded_service_process(record, record_path);
  if (!identity) {
    logging::info(kTarget, "Not signalling pid {} of the record {}: it is no longer the recorded service", record.pid,
                  record_path.string());
    return false;
  }
  (void)terminate_target(signal_target_for(record.pid, *identity), std::chrono::seconds(5), std::chrono::seconds(2));
  return true;
}

// `"  501  4321 cmd"` gives `"501"` and `"  4321 cmd"`; the blanks left in front are skipped by
// the next call. Both parts are views into `line`.
std::optional<std::pair<std::string_view, std::string_view>> take_ps_field(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && text::is_space(line[start])) ++start;
  if (start == line.size()) return std::nullopt;
  std::size_t end = start;
  while (end < line.size() && !text::is_space(line[end])) ++end;
  // A column that ends the line is rejected, because in the formats used here the command still
  // has to follow.
  if (end == line.size()) return std::nullopt;
  return std::pair{line.substr(start, end - start), line.substr(end)};
}

// `ps` joins arguments with blanks, so the value's end is a guess: in `--project-root /a b
// --metadata-path /m` it is `/a b`, while a value that itself contains ` --` is cut there.
// service_process_arguments reads the real argument vector and has no such limit.
std::optional<std::string> command_arg_after(std::string_view command, std::string_view option) {
  std::string pattern = " " + std::string(option) + " ";
  auto at = command.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = command.substr(at + pattern.size());
  // Without a further option `find` gives npos, and the whole rest is kept.
  rest = rest.substr(0, rest.find(" --"));
  auto value = text::trim_unicode(rest);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  auto parsed = text::parse_decimal<std::uint32_t>(text);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value;
}

namespace {

// The rest of a `ps` line whose first column is `owner`'s uid; none for anyone else's.
std::optional<std::string_view> owned_ps_line(std::string_view line, std::uint32_t owner) {
  auto uid = take_ps_field(line);
  // A uid that does not parse is an empty optional, which never equals `owner`, so the line is
  // dropped.
  if (!uid || parse_process_id(uid->first) != owner) return std::nullopt;
  return uid->second;
}

}  // namespace

// For owner 501 the line `501 4321 4320 /opt/kelmora service run --metadata-path /m/s.json` gives
// path `/m/s.json`, pid 4321 and group 4320. The columns are read by position and must stay in the
// order of kServiceRunColumns.
std::vector<ServiceRunProcess> parse_service_run_processes(std::string_view ps_output, std::uint32_t owner) {
  std::vector<ServiceRunProcess> out;
  for_each_line(ps_output, [&](std::string_view line) {
    auto owned = owned_ps_line(line, owner);
    if (!owned) return;
    auto pid_field = take_ps_field(*owned);
    if (!pid_field) return;
    auto field = take_ps_field(pid_field->second);
    if (!field) return;
    auto command = field->second;
    if (command.find(" service run ") == std::string_view::npos ||
        command.find(" --metadata-path ") == std::string_view::npos)
      return;
    auto metadata_path = command_arg_after(command, "--metadata-path");
    auto pid = parse_process_id(pid_field->first);
    auto pgid = parse_process_id(field->first);
    // A line with an unreadable part is skipped without an error, so one odd line does not stop
    // the scan.
    if (metadata_path && pid && pgid) out.push_back({std::move(*metadata_path), *pid, *pgid});
  });
  return out;
}

std::vector<WorkspaceServiceProcess> parse_workspace_service_processes(std::string_view ps_output,
                                                                        std::uint32_t owner) {
  std::vector<WorkspaceServiceProcess> out;
  for_each_line(ps_output, [&](std::string_view line) {
    auto owned = owned_ps_line(line, owner);
    if (!owned) return;
    auto pid_field = take_ps_field(*owned);
    if (!pid_field) return;
    auto ppid_field = take_ps_field(pid_field->second);
    if (!ppid_field) return;
    auto pgid_field = take_ps_field(ppid_field->second);
    if (!pgid_field) return;
    auto command = pgid_field->second;
    // The kind has no blank after it so that it also matches at the end of the command. The text
    // can match a longer word too; service_process_target later compares the kind exactly.
    if (command.find(" service run ") == std::string_view::npos ||
        command.find(" --server-kind workspace") == std::string_view::npos ||
        command.find(" --metadata-path ") == std::string_view::npos)
      return;
    auto project_root = command_arg_after(command, "--project-root");
    auto metadata_path = command_arg_after(command, "--metadata-path");
    auto pid = parse_process_id(pid_field->first);
    auto ppid = parse_process_id(ppid_field->first);
    auto pgid = parse_process_id(pgid_field->first);
    if (project_root && metadata_path && pid && ppid && pgid)
      out.push_back({std::move(*project_root), std::move(*metadata_path), *pid, *ppid, *pgid});
  });
  return out;
}

// A record accounts for a process when both paths agree and its pid is the process's group. With a
// record for 700, supervisor 700 and service 701 in group 700 are both live; without one, only the
// first of them in the table is returned.
std::vector<WorkspaceServiceProcess> select_orphans(
    const std::vector<WorkspaceServiceProcess>& processes,
    const std::vector<std::pair<fs::path, service::ServiceMetadata>>& records) {
  std::vector<WorkspaceServiceProcess> out;
  std::set<std::uint32_t> handled;
  for (const auto& process : processes) {
    bool live = false;
    for (const auto& [path, record] : records)
      live = live || (service::same_path(path, process.metadata_path) &&
                      service::same_path(record.project_root, process.project_root) && record.pid == process.pgid);
    if (live || !handled.insert(process.pgid).second) continue;
    out.push_back(process);
  }
  return out;
}

error::Result<std::string> list_processes(std::string_view columns) {
  process::RunOptions options;
  options.search_path = true;
  // `-ax` lists processes of all users, with or without a terminal, which is why the parsers
  // filter by uid. The `=` after each column name suppresses the header line.
  auto out = process::run("ps", {"-axo", std::string(columns)}, options);
  if (!out.ok()) return std::move(out).error().context("list KelMora service processes");
  if (!out->success()) return std::string();
  return std::move(out->stdout_text);
}

std::vector<std::pair<fs::path, service::ServiceMetadata>> readable_workspace_records(
    const std::vector<fs::path>& paths) {
  std::vector<std::pair<fs::path, service::ServiceMetadata>> out;
  for (const auto& path : paths) {
    auto bytes = service::read_owned_file_bytes(path);
    // A path dropped here accounts for no process, so select_orphans treats its service as an
    // orphan.
    if (!bytes.ok()) continue;
    auto record = service::parse_service_metadata(*bytes);
    if (record.ok()) out.emplace_back(path, std::move(*record));
  }
  return out;
}

error::Result<std::vector<WorkspaceServiceProcess>> cleanup_orphaned_workspace_services() {
  auto paths = service::service_metadata_paths();
  if (!paths.ok()) return std::move(paths).error();
  auto records = readable_workspace_records(*paths);
  auto table = list_processes(kWorkspaceServiceColumns);
  if (!table.ok()) return std::move(table).error();
  std::vector<WorkspaceServiceProcess> ended;
  for (auto& orphan : select_orphans(parse_workspace_service_processes(*table, ::geteuid()), records)) {
    // The table's line is only text: the process must still be a workspace service of ours.
    auto target = service_process_target(orphan.pid, "workspace");
    if (!target) continue;
    (void)terminate_target(*target, std::chrono::milliseconds(250), std::chrono::milliseconds(250));
    // From here `pgid` holds the id that was signalled, which is the pid itself when the process
    // was ended alone. kill_all_services relies on this to avoid listing it twice.
    orphan.pgid = target->id;
    // The orphan is listed once it has been signalled, even if it outlasted both waits.
    ended.push_back(std::move(orphan));
  }
  return ended;
}

// Failure is logged and not passed on, so the caller carries on regardless.
void cleanup_orphaned_workspace_services_for_root() {
  auto cleaned = cleanup_orphaned_workspace_services();
  if (!cleaned.ok()) {
    logging::warn(kTarget, "Failed to clean orphaned KelMora workspace services error={}", cleaned.error().to_string());
    return;
  }
  if (!cleaned->empty())
    logging::warn(kTarget, "Cleaned orphaned KelMora workspace services count={}", cleaned->size());
}

}  // namespace kelmora::lifecycle
