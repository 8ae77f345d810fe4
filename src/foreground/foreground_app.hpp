#pragma once
// Which app is in front of a booted simulator: first the process that owns the screen's
// accessibility root (its command line leads to the app bundle, `plutil` to its identifier),
// then the simulator's launchd listing of UIKit applications, ranked by spawn role and
// activity. Answers are kept in one process-wide cache whose freshness each caller chooses.
// Every tool runs as a child process with its own time-out, at which it is killed and reaped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devtools/foreground_app.hpp"
#include "error/result.hpp"
#include "foreground/frontmost_process.hpp"
#include "runtime/child_run.hpp"

namespace kelmora::foreground {

//! An app, no app, or a failure text: what every stage and the whole detection give.
using ForegroundAppResult = error::Result<std::optional<devtools::ForegroundApp>, std::string>;
using ForegroundAppDone = std::function<void(ForegroundAppResult)>;

struct CachedForegroundApp {
  devtools::ForegroundApp app;
  std::chrono::steady_clock::time_point stored_at;
};

//! UDID to the last app found in front of it. An entry is replaced by the next store for its
//! UDID and never removed; the lock is held for one lookup or one store.
class ForegroundAppCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ForegroundAppCache(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  //! A copy of the entry when it is at most `ttl` old (an older one is a miss and stays).
  std::optional<devtools::ForegroundApp> lookup(std::string_view udid, std::chrono::steady_clock::duration ttl) const;
  //! Stores a copy stamped now, replacing any earlier entry of `udid`.
  void store(std::string_view udid, const devtools::ForegroundApp& app);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CachedForegroundApp> entries_;
};

//! The one cache of the process.
extern ForegroundAppCache FOREGROUND_APP_CACHE;

std::optional<devtools::ForegroundApp> cached_foreground_app_with_ttl(std::string_view udid,
                                                                       std::chrono::steady_clock::duration ttl);
void cache_foreground_app(std::string_view udid, const devtools::ForegroundApp& app);

//! One line of the simulator's launchd listing.
struct UIKitApplicationService {
  std::string label;           //!< begins with "UIKitApplication:"
  std::int64_t process_identifier = 0;  //!< greater than 0

  bool operator==(const UIKitApplicationService&) const = default;
};

//! What `launchctl` reports about one such service.
struct UIKitApplicationServiceDetails {
  std::string spawn_role;  //!< empty when absent
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_identifier;
  std::uint64_t active_count = 0;
  std::int64_t process_identifier = 0;

  bool operator==(const UIKitApplicationServiceDetails&) const = default;
};

// ---- texts ---------------------------------------------------------------------------------

//! The ".app" bundle path named in a command line: from the first "/" before the first ".app/"
//! up to and including ".app".
std::optional<std::string> app_bundle_path_from_command(std::string_view command);
//! The last path component without its extension ("Maps" for …/Maps.app), when it is UTF-8.
std::optional<std::string> app_bundle_stem(std::string_view bundle_path);
//! The value after "<key> = " on the first line (trimmed) that begins so, trimmed.
std::optional<std::string> launchctl_value(std::string_view text, std::string_view key);
//! `launchctl_value` as an unsigned decimal: an optional "+" and digits only, no overflow.
std::optional<std::uint64_t> launchctl_numeric_value(std::string_view text, std::string_view key);
//! The UIKit application services of a `launchctl print user/501` listing, in output order.
std::vector<UIKitApplicationService> parse_ui_application_services(std::string_view listing);
//! The details of `service` from its `launchctl print user/501/<label>` report; none when the
//! service is not running or has no usable process identifier.
std::optional<UIKitApplicationServiceDetails> parse_ui_application_service_details(
    std::string_view report, const UIKitApplicationService& service);
//! 2 for a spawn role containing "ui focal", 1 for one containing "ui", else 0.
int spawn_role_rank(std::string_view spawn_role);
//! Whether `candidate` replaces `best` (none: rank 0 and active count 0).
bool better_foreground_candidate(const UIKitApplicationServiceDetails& candidate,
                                 const std::optional<UIKitApplicationServiceDetails>& best);
//! A "ui focal" service whose bundle is no view service, widget renderer or extension.
bool is_decisive_foreground_app(const UIKitApplicationServiceDetails& details);

// ---- detection -----------------------------------------------------------------------------

//! Runs one tool named by its macOS path with a time-out; the real runner resolves the path
//! through the host-path table and kills and reaps a child that outlives it.
using ToolDone = runtime::ToolDone;
using ToolRunner = runtime::ToolRunner;

//! What the detection of one simulator works with; the routes' bindings give the real ones.
struct ForegroundDetection {
  std::string udid;
  //! The frontmost process by hit test (`frontmost_process_identifier`).
  std::function<void(ProcessIdentifierDone)> frontmost;
  ToolRunner run_tool;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  ForegroundAppCache* cache = &FOREGROUND_APP_CACHE;
};

//! Tools on `pool`, through the host-path table.
ToolRunner blocking_pool_tool_runner(std::shared_ptr<runtime::BlockingPool> pool);

using TextDone = std::function<void(error::Result<std::string>)>;
using OptionalTextDone = std::function<void(std::optional<std::string>)>;
using ServicesDone = std::function<void(error::Result<std::vector<UIKitApplicationService>, std::string>)>;
using DetailsDone =
    std::function<void(error::Result<std::optional<UIKitApplicationServiceDetails>, std::string>)>;

//! The command line of process `pid` by `ps` (1 s); the failure's message is the text.
void process_command(const ToolRunner& run_tool, std::int64_t pid, TextDone done);
using CommandsDone = std::function<void(std::map<std::int64_t, std::string>)>;
//! The command lines of those of `pids` that run, by one `ps` for all of them (1 s); none when
//! it fails. The ids are asked for in rising order, each once; one no process can have is not.
void process_commands(const ToolRunner& run_tool, std::vector<std::int64_t> pids, CommandsDone done);
//! The lines of `ps -o pid=,command=` by process id; lines that start with no id are left out.
std::map<std::int64_t, std::string> parse_process_command_lines(std::string_view output);
//! The bundle's identifier by `plutil` (1 s); none on any failure.
void app_bundle_identifier(const ToolRunner& run_tool, std::string bundle_path, OptionalTextDone done);
void simulator_ui_application_services(const ToolRunner& run_tool, std::string udid, ServicesDone done);
//! One service's details within `timeout` (the tool's own limit is 1 s).
void ui_application_service_details(const ToolRunner& run_tool, std::string udid, UIKitApplicationService service,
                                    std::chrono::milliseconds timeout, DetailsDone done);

//! The hit-test stage.
void foreground_app_metadata(const ForegroundDetection& detection, ForegroundAppDone done);
//! The launchd stage, within 1.2 s.
void foreground_app_from_launchctl(const ForegroundDetection& detection, ForegroundAppDone done);
//! Both stages behind the cache: a hit no older than `ttl` is answered at once; otherwise the
//! app found (then stored), no app, or the first stage's failure text (else the second's).
void detect_foreground_app_with_cache_ttl(const ForegroundDetection& detection, std::chrono::steady_clock::duration ttl,
                                          ForegroundAppDone done);
//! `detect_foreground_app_with_cache_ttl`, with a failed or empty detection falling back to an
//! entry up to 30 s old.
void foreground_app_for_simulator_with_cache_ttl(const ForegroundDetection& detection,
                                                  std::chrono::steady_clock::duration ttl, ForegroundAppDone done);

}  // namespace kelmora::foreground

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using foreground::CachedForegroundApp;
using foreground::FOREGROUND_APP_CACHE;
using foreground::cached_foreground_app_with_ttl;
using foreground::UIKitApplicationService;
using foreground::UIKitApplicationServiceDetails;
using foreground::process_command;
using foreground::foreground_app_for_simulator_with_cache_ttl;
}  // namespace kelmora::api::routes
