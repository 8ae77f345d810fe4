/*
 * Finds the app in front on a simulator by running host tools and parsing their text, passing each
 * outcome on through completion callbacks. A fresh cache entry answers at once; otherwise the
 * frontmost process is looked up and its command line and Info.plist are read, and when that gives
 * no app, launchd's services are walked and ranked. Apps found either way go into the cache, whose
 * older entry can still answer when both fail. Results have three states that callers must keep
 * apart: an app, no app, and an error text.
 */
#include "foreground/foreground_app.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "logging/logging.hpp"
#include "platform/host_paths.hpp"
#include "runtime/timer.hpp"
#include "text/utf8.hpp"

namespace kelmora::foreground {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kForegroundLog = "kelmora::api::routes::foreground_app";
constexpr auto kToolTimeout = 1000ms;
// Covers the listing and the walk together, because the deadline is set before the listing starts:
// a listing of 900 ms leaves 300 ms for details.
constexpr auto kLaunchdStageLimit = 1200ms;
constexpr auto kFallbackTtl = std::chrono::seconds(30);
constexpr std::string_view kServicePrefix = "UIKitApplication:";

//! The lines of a tool's output: each ends at "\n", and a "\r" before it is dropped.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  // The visitor returns false to stop early. "a\r\n\nb\n" is visited as "a", "", "b": blank lines
  // count, but a final newline adds no empty line.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

//! The fields of `line` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) { return text::split_unicode_white_space(line); }

// Takes an optional sign and ASCII digits alone; an empty text, a lone sign, another character or
// a value outside the signed 64-bit range gives none.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since unsigned overflow would wrap silently. With the limit
    // 18446744073709551615, a magnitude of 1844674407370955161 accepts the digit 5 but not 6.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  // The lowest value has a magnitude one above the highest, so it cannot be made by negating a
  // positive int64 and is returned directly.
  return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::string decoded_trimmed(std::string_view bytes) { return std::string(text::trim_unicode(text::utf8_lossy(bytes))); }

std::string tool_path(std::string_view macos_path) { return platform::host_path(macos_path).string(); }

}  // namespace

// ---- cache ---------------------------------------------------------------------------------

ForegroundAppCache FOREGROUND_APP_CACHE;

std::optional<devtools::ForegroundApp> ForegroundAppCache::lookup(std::string_view udid,
                                                                  std::chrono::steady_clock::duration ttl) const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(udid));
  if (found == entries_.end()) return std::nullopt;
  // An entry exactly `ttl` old still counts. An expired one stays in the map, because a later
  // lookup with a longer limit may accept it.
  if (now - found->second.stored_at > ttl) return std::nullopt;
  return found->second.app;
}

void ForegroundAppCache::store(std::string_view udid, const devtools::ForegroundApp& app) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(udid), CachedForegroundApp{app, now});
}

std::optional<devtools::ForegroundApp> cached_foreground_app_with_ttl(std::string_view udid,
                                                                       std::chrono::steady_clock::duration ttl) {
  return FOREGROUND_APP_CACHE.lookup(udid, ttl);
}

void cache_foreground_app(std::string_view udid, const devtools::ForegroundApp& app) {
  FOREGROUND_APP_CACHE.store(udid, app);
}

// ---- texts ---------------------------------------------------------------------------------

std::optional<std::string> app_bundle_path_from_command(std::string_view command) {
  command = text::trim_unicode(command);
  const auto marker = command.find(".app/");
  if (marker == std::string_view::npos) return std::nullopt;
  // Keeps ".app" without its slash, from the first slash on: "/Apps/Foo.app/Foo -x" gives
  // "/Apps/Foo.app". The first ".app/" wins, so an app nested in another yields the outer bundle.
  // Text before the first slash is dropped.
  const std::string_view through_app = command.substr(0, marker + 4);
  const auto slash = through_app.find('/');
  return std::string(through_app.substr(slash == std::string_view::npos ? 0 : slash));
}

std::optional<std::string> app_bundle_stem(std::string_view bundle_path) {
  // "/Apps/Foo.app" gives "Foo"; a name that is not valid UTF-8 gives none, so callers fall back
  // to the bundle identifier.
  std::string stem = std::filesystem::path(bundle_path).stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::optional<std::string> launchctl_value(std::string_view text, std::string_view key) {
  // The key must open the trimmed line, so "pid" does not match "last pid = 7". The first match
  // wins. A line with nothing after the equals sign loses its last space in trimming and counts as
  // absent.
  const std::string prefix = std::string(key) + " = ";
  std::optional<std::string> value;
  for_each_line(text, [&](std::string_view line) {
    line = text::trim_unicode(line);
    if (!line.starts_with(prefix)) return true;
    value = std::string(text::trim_unicode(line.substr(prefix.size())));
    return false;
  });
  return value;
}

std::optional<std::uint64_t> launchctl_numeric_value(std::string_view text, std::string_view key) {
  auto value = launchctl_value(text, key);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::vector<UIKitApplicationService> parse_ui_application_services(std::string_view listing) {
  std::vector<UIKitApplicationService> services;
  // Expected columns are a pid, "-" and the label, as in "4211 -
  // UIKitApplication:com.example.app", which gives pid 4211 and the whole label. Other lines are
  // skipped, not treated as errors, and the visitor returns true throughout so that the listing is
  // read to its end.
  for_each_line(listing, [&](std::string_view line) {
    if (text::trim_unicode(line).find(kServicePrefix) == std::string_view::npos) return true;
    const auto fields = split_white_space(line);
    if (fields.size() < 3) return true;
    const auto pid = parse_signed(fields[0]);
    if (!pid || *pid <= 0) return true;
    if (fields[1] != "-") return true;
    if (fields[2].size() < 17 || !fields[2].starts_with(kServicePrefix)) return true;
    services.push_back({std::string(fields[2]), *pid});
    return true;
  });
  return services;
}

// Turns one service's report into details, or none when it has no usable process or is not
// running. The report's pid takes precedence over the one in the listing, which may be out of date
// by now; the listed one fills in when the report has no readable pid.
std::optional<UIKitApplicationServiceDetails> parse_ui_application_service_details(
    std::string_view report, const UIKitApplicationService& service) {
  UIKitApplicationServiceDetails details;
  details.active_count = launchctl_numeric_value(report, "active count").value_or(0);
  if (auto pid = launchctl_numeric_value(report, "pid")) {
    // Read as a signed value: one past the signed range is no process.
    if (*pid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    details.process_identifier = static_cast<std::int64_t>(*pid);
  } else {
    details.process_identifier = service.process_identifier;
  }
  if (details.process_identifier < 1) return std::nullopt;
  if (launchctl_value(report, "state") != "running") return std::nullopt;
  details.spawn_role = launchctl_value(report, "spawn role").value_or("");
  details.bundle_identifier = launchctl_value(report, "bundle id");
  if (auto program = launchctl_value(report, "program")) {
    if (auto bundle = app_bundle_path_from_command(*program)) details.app_name = app_bundle_stem(*bundle);
  }
  // The bundle's file name is preferred; the identifier stands in when there is no program path
  // inside a ".app" or its name is not UTF-8. Both can be absent.
  if (!details.app_name) details.app_name = details.bundle_identifier;
  return details;
}

int spawn_role_rank(std::string_view spawn_role) {
  // Tested first because "ui focal" also contains "ui" and would otherwise rank 1.
  if (spawn_role.find("ui focal") != std::string_view::npos) return 2;
  if (spawn_role.find("ui") != std::string_view::npos) return 1;
  return 0;
}

// Rank decides first and the active count breaks ties: rank 1 with count 1 beats rank 0 with count
// 5. With no best yet the bar is rank 0 and count 0, so a rank 0 service with count 0 is never
// chosen. Equal candidates leave the earlier one in place.
bool better_foreground_candidate(const UIKitApplicationServiceDetails& candidate,
                                 const std::optional<UIKitApplicationServiceDetails>& best) {
  const int rank = spawn_role_rank(candidate.spawn_role);
  const int best_rank = best ? spawn_role_rank(best->spawn_role) : 0;
  const std::uint64_t best_count = best ? best->active_count : 0;
  return rank > best_rank || (rank == best_rank && candidate.active_count > best_count);
}

// Tells the walk that it may stop early. A focal service whose bundle identifier contains one of
// the words below is not decisive, but it can still win by rank if nothing better turns up.
bool is_decisive_foreground_app(const UIKitApplicationServiceDetails& details) {
  if (details.spawn_role.find("ui focal") == std::string::npos) return false;
  const std::string_view bundle = details.bundle_identifier ? std::string_view(*details.bundle_identifier) : "";
  for (std::string_view word : {"ViewService", "WidgetRenderer", ".appex"})
    if (bundle.find(word) != std::string_view::npos) return false;
  return true;
}

// ---- tools ---------------------------------------------------------------------------------

ToolRunner blocking_pool_tool_runner(std::shared_ptr<runtime::BlockingPool> pool) {
  return [pool = std::move(pool)](std::string program, std::vector<std::string> args,
                                      std::chrono::milliseconds timeout, ToolDone done) {
    runtime::run_child(pool, tool_path(program), std::move(args), timeout, std::move(done));
  };
}

void process_command(const ToolRunner& run_tool, std::int64_t pid, TextDone done) {
  run_tool("/bin/ps", {"-p", std::to_string(pid), "-o", "command="}, kToolTimeout,
           [pid, done = std::move(done)](runtime::ChildRun run) {
             switch (run.end) {
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 return done(error::Error("Unable to read process command: " + run.start_error));
               case runtime::ChildRun::End::TimedOut:
                 return done(error::Error("Timed out reading process command."));
               case runtime::ChildRun::End::Exited:
                 break;
             }
             if (!run.output.success()) return done(error::Error("Process " + std::to_string(pid) + " is not running."));
             done(decoded_trimmed(run.output.stdout_text));
           });
}

std::map<std::int64_t, std::string> parse_process_command_lines(std::string_view output) {
  std::map<std::int64_t, std::string> out;
  const std::string text = text::utf8_lossy(output);
  for_each_line(text, [&](std::string_view line) {
    line = text::trim_unicode(line);
    // A line of digits alone yields npos, cut to the line's size, and so an empty command. "  412
    // /Apps/Foo.app/Foo" gives 412 and the path, while "12ab" is skipped for lack of a separator.
    const auto digits = std::min(line.find_first_not_of("0123456789"), line.size());
    if (digits == 0 || (digits < line.size() && line[digits] != ' ' && line[digits] != '\t')) return true;
    auto pid = parse_signed(line.substr(0, digits));
    if (pid) out.emplace(*pid, std::string(text::trim_unicode(line.substr(digits))));
    return true;
  });
  return out;
}

void process_commands(const ToolRunner& run_tool, std::vector<std::int64_t> pids, CommandsDone done) {
  // An id no process can have would fail the whole listing.
  std::erase_if(pids, [](std::int64_t pid) { return pid < 1 || pid > std::numeric_limits<std::int32_t>::max(); });
  // Sorting serves both std::unique, which removes only adjacent duplicates, and the binary search
  // in the callback: 7, 3, 7 becomes "3,7".
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids.empty()) return done({});
  std::string list;
  for (auto pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  run_tool("/bin/ps", {"-p", std::move(list), "-o", "pid=,command="}, kToolTimeout,
           [pids = std::move(pids), done = std::move(done)](runtime::ChildRun run) {
             // The exit status is not consulted, so lines printed for some of the pids are kept
             // even if the tool exited with a failure. Other endings give an empty map, as this
             // call reports no errors.
             if (run.end != runtime::ChildRun::End::Exited) return done({});
             auto commands = parse_process_command_lines(run.output.stdout_text);
             std::erase_if(commands, [&](const auto& entry) {
               return !std::binary_search(pids.begin(), pids.end(), entry.first);
             });
             done(std::move(commands));
           });
}

// Every failure, from a tool that does not start to an empty identifier, becomes none: the app is
// still reported, without the identifier.
void app_bundle_identifier(const ToolRunner& run_tool, std::string bundle_path, OptionalTextDone done) {
  const std::string plist = (std::filesystem::path(bundle_path) / "Info.plist").string();
  run_tool("/usr/bin/plutil", {"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist}, kToolTimeout,
           [done = std::move(done)](runtime::ChildRun run) {
             if (run.end != runtime::ChildRun::End::Exited || !run.output.success()) return done(std::nullopt);
             std::string identifier = decoded_trimmed(run.output.stdout_text);
             if (identifier.empty()) return done(std::nullopt);
             done(std::move(identifier));
           });
}

void simulator_ui_application_services(const ToolRunner& run_tool, std::string udid, ServicesDone done) {
  run_tool("/usr/bin/xcrun", {"simctl", "spawn", udid, "launchctl", "print", "user/501"}, kToolTimeout,
           [done = std::move(done)](runtime::ChildRun run) {
             using Services = error::Result<std::vector<UIKitApplicationService>, std::string>;
             switch (run.end) {
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 return done(Services(std::string("Unable to list simulator UIKit applications: ") + run.start_error));
               case runtime::ChildRun::End::TimedOut:
                 return done(Services(std::string("Timed out listing simulator UIKit applications.")));
               case runtime::ChildRun::End::Exited:
                 break;
             }
             // A failing exit counts as an empty list, not an error, so the walk ends with no app.
             if (!run.output.success()) return done(Services(std::vector<UIKitApplicationService>{}));
             done(Services(parse_ui_application_services(text::utf8_lossy(run.output.stdout_text))));
           });
}

void ui_application_service_details(const ToolRunner& run_tool, std::string udid, UIKitApplicationService service,
                                    std::chrono::milliseconds timeout, DetailsDone done) {
  // Built before `service` is moved into the callback, which needs it for the fallback pid.
  std::vector<std::string> args = {"simctl", "spawn", std::move(udid), "launchctl", "print", "user/501/" + service.label};
  run_tool("/usr/bin/xcrun", std::move(args), timeout,
           [service = std::move(service), done = std::move(done)](runtime::ChildRun run) {
             using Details = error::Result<std::optional<UIKitApplicationServiceDetails>, std::string>;
             switch (run.end) {
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 return done(Details(std::string("Unable to read simulator UIKit application state: ") + run.start_error));
               case runtime::ChildRun::End::TimedOut:
                 return done(Details(std::string("Timed out reading simulator UIKit application state.")));
               case runtime::ChildRun::End::Exited:
                 break;
             }
             // None and error differ for the walk: a failing exit means the service is passed
             // over, while an error raises the skip count and so the bar for the final choice.
             if (!run.output.success()) return done(Details(std::optional<UIKitApplicationServiceDetails>()));
             done(Details(parse_ui_application_service_details(text::utf8_lossy(run.output.stdout_text), service)));
           });
}

// ---- stages --------------------------------------------------------------------------------

namespace {

ForegroundAppResult no_app() { return ForegroundAppResult(std::optional<devtools::ForegroundApp>()); }
ForegroundAppResult app_result(devtools::ForegroundApp app) {
  return ForegroundAppResult(std::optional<devtools::ForegroundApp>(std::move(app)));
}

//! The launchd stage's walk over the services, one details call at a time.
struct LaunchdWalk : std::enable_shared_from_this<LaunchdWalk> {
  ForegroundDetection detection;
  std::chrono::steady_clock::time_point deadline;
  std::vector<UIKitApplicationService> services;
  std::size_t next = 0;
  // Details calls that ended in an error, including runs cut off by the deadline; services never
  // reached are not counted.
  std::size_t skipped = 0;
  std::optional<UIKitApplicationServiceDetails> best;
  ForegroundAppDone done;

  // Asks about one service and lets the callback call step again, so a details call starts after
  // the previous one has answered. The captured `self` keeps the walk alive in between.
  void step() {
    const auto now = detection.now();
    if (next == services.size() || now >= deadline) return finish();
    // Rounded up, so that 0.4 ms left becomes 1 ms and not a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto self = shared_from_this();
    // The tool's own limit is 1 s; a shorter time left is the stage's deadline, and a run cut
    // by it ends the walk at the next step.
    ui_application_service_details(
        detection.run_tool, detection.udid, services[next++], std::min(left, std::chrono::milliseconds(kToolTimeout)),
        [self](error::Result<std::optional<UIKitApplicationServiceDetails>, std::string> details) {
          if (!details.ok()) {
            ++self->skipped;
            if (self->detection.now() < self->deadline)
              logging::debug(kForegroundLog, "Skipping UIKit application foreground candidate: {}", details.error());
            return self->step();
          }
          if (*details) {
            if (better_foreground_candidate(**details, self->best)) self->best = std::move(**details);
          }
          if (self->best && is_decisive_foreground_app(*self->best)) return self->finish();
          self->step();
        });
  }

  // Skipped services might have been better, so after a skip the best stays only with a focal role
  // and an active count of at least 3: a focal service with count 2 is dropped after one skip but
  // kept after none.
  void finish() {
    if (best && skipped != 0 && !(best->spawn_role.find("ui focal") != std::string::npos && best->active_count >= 3))
      best.reset();
    if (!best) return done(no_app());
    done(app_result({best->process_identifier, best->bundle_identifier, best->app_name}));
  }
};

}  // namespace

void foreground_app_from_launchctl(const ForegroundDetection& detection, ForegroundAppDone done) {
  auto walk = std::make_shared<LaunchdWalk>();
  walk->detection = detection;
  walk->deadline = runtime::saturating_add(detection.now(), kLaunchdStageLimit);
  walk->done = std::move(done);
  simulator_ui_application_services(detection.run_tool, detection.udid,
                                    [walk](error::Result<std::vector<UIKitApplicationService>, std::string> services) {
                                      if (!services.ok()) return walk->done(ForegroundAppResult(services.error()));
                                      walk->services = std::move(*services);
                                      walk->step();
                                    });
}

// Goes from pid to command line to bundle identifier, each step started in the callback of the one
// before. A missing bundle path still yields an app with the pid alone, and a missing identifier
// is no error.
void foreground_app_metadata(const ForegroundDetection& detection, ForegroundAppDone done) {
  detection.frontmost([run_tool = detection.run_tool, done = std::move(done)](ProcessIdentifierResult pid) mutable {
    if (!pid.ok()) return done(ForegroundAppResult(pid.error()));
    if (!*pid) return done(no_app());
    const std::int64_t process = **pid;
    process_command(run_tool, process, [run_tool, process, done](error::Result<std::string> command) {
      if (!command.ok()) return done(ForegroundAppResult(command.error().message()));
      // An app extension or a web content process is not the app itself.
      if (command->find(".appex/") != std::string::npos || command->find("WebContent") != std::string::npos)
        return done(no_app());
      auto bundle = app_bundle_path_from_command(*command);
      if (!bundle) return done(app_result({process, std::nullopt, std::nullopt}));
      app_bundle_identifier(run_tool, *bundle, [process, bundle = *bundle, done](std::optional<std::string> identifier) {
        std::optional<std::string> name = app_bundle_stem(bundle);
        // The fallback name is copied from the identifier before the identifier is moved into the
        // result.
        if (!name) name = identifier;
        done(app_result({process, std::move(identifier), std::move(name)}));
      });
    });
  });
}

// Tries the cache, then the frontmost process, then launchd. Results with no app are not stored,
// so they never replace a remembered app.
void detect_foreground_app_with_cache_ttl(const ForegroundDetection& detection, std::chrono::steady_clock::duration ttl,
                                          ForegroundAppDone done) {
  if (auto hit = detection.cache->lookup(detection.udid, ttl)) return done(app_result(std::move(*hit)));
  foreground_app_metadata(detection, [detection, done = std::move(done)](ForegroundAppResult metadata) {
    if (metadata.ok() && *metadata) {
      detection.cache->store(detection.udid, **metadata);
      return done(std::move(metadata));
    }
    std::optional<std::string> remembered;
    // The first stage's error outranks the second's when both fail. If launchd answers without an
    // error, that answer stands, even with no app, and the remembered text is dropped.
    if (!metadata.ok()) remembered = metadata.error();
    foreground_app_from_launchctl(detection, [detection, remembered, done](ForegroundAppResult launchd) {
      if (launchd.ok() && *launchd) detection.cache->store(detection.udid, **launchd);
      if (launchd.ok()) return done(std::move(launchd));
      done(ForegroundAppResult(remembered.value_or(launchd.error())));
    });
  });
}

void foreground_app_for_simulator_with_cache_ttl(const ForegroundDetection& detection,
                                                  std::chrono::steady_clock::duration ttl, ForegroundAppDone done) {
  detect_foreground_app_with_cache_ttl(
      detection, ttl, [cache = detection.cache, udid = detection.udid, done = std::move(done)](ForegroundAppResult found) {
        if (found.ok() && *found) return done(std::move(found));
        // With a ttl of 1 s, an entry 20 s old is refused before detection but returned here,
        // while one 31 s old is not. The error or no-app result is passed on when there is no such
        // entry.
        if (auto recent = cache->lookup(udid, kFallbackTtl)) return done(app_result(std::move(*recent)));
        done(std::move(found));
      });
}

}  // namespace kelmora::foreground
