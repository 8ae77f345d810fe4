/*
 * Serves the process list, the performance snapshots and the stack samples of iOS simulators. The
 * two snapshot routes check their parameters and meet in `answer_performance`, which builds the
 * sources from the state and calls `simulator_performance_payload`. There a registry pass is
 * joined with the app in front and the display signal, and termination events from the log are
 * added last. The other two routes find the app in front first and then list the processes.
 * Everything runs through callbacks, so each lambda owns what it needs by copy, by move or through
 * a shared pointer.
 */
#include "api/routes/performance.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "api/path_reader.hpp"
#include "api/query_reader.hpp"
#include "api/request_checks.hpp"
#include "api/routes/performance_bindings.hpp"
#include "json/text.hpp"
#include "performance/log_events.hpp"
#include "performance/registry.hpp"
#include "performance/stack_sample.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {
namespace {

constexpr std::string_view kGaugesIosOnly = "Performance gauges are only supported for iOS simulators.";
constexpr std::string_view kSamplingIosOnly = "Performance sampling is only supported for iOS simulators.";

// Process names and log text may hold invalid UTF-8, which is replaced here instead of failing the
// whole answer.
http::Response json_answer(const nlohmann::json& body) {
  return http::Response::json(200, json::dump(body, json::InvalidUtf8::replace));
}

std::string performance_udid(const http::Request& request) { return std::string(request.param("udid").value_or("")); }

// An Android id or an option-like UDID, refused before anything runs.
std::optional<error::AppError> refused_device(std::string_view udid, std::string_view android_text) {
  if (android::is_android_id(udid)) return error::AppError::bad_request(android_text);
  return refuse_option_like("Simulator UDID", udid);
}

// Stack sampling uses the registry's own tools and runner, the same ones its passes are given.
performance::Tools tools_of(const performance::PerformanceRegistry& registry) {
  return {registry.tools(), registry.runner()};
}

// Two levels of absence: an error is a ready refusal for a malformed `windowMs`, while a good
// result holding no value means the caller left it out. The default is chosen later, by
// `history_window_ms`.
error::Result<std::optional<std::uint64_t>, http::Response> window_query(const QueryString& query) {
  auto window = query.unsigned_integer("windowMs");
  if (!window.ok()) return query_rejection(window.error());
  return *window;
}

// Device refusals are not made here: `simulator_performance_payload` reports them through the
// callback, where they become error responses like any other failure.
void answer_performance(const AppState& state, std::string udid, std::optional<std::int32_t> pid,
                        std::optional<std::uint64_t> window, http::Responder respond) {
  simulator_performance_payload(performance_sources(state), std::move(udid), pid, window,
                                [respond](error::AppResult<nlohmann::json> body) {
                                  if (!body.ok()) return respond(error_response(body.error()));
                                  respond(json_answer(*body));
                                });
}

}  // namespace

// The first record whose "udid" matches decides, even if its display is missing or not an object.
// Entries that are not objects, or whose "udid" is not a string, are skipped before `get_ref`,
// which throws on a wrong type.
DisplaySignal display_signal_from_devices(const std::vector<nlohmann::json>& devices, std::string_view udid) {
  // Reads a counter leniently: a missing key, a negative number, a fraction or another type counts
  // as 0. For example, {"frameSequence": 42, "lastFrameAt": -1} gives the signal 42 and 0.
  const auto unsigned_of = [](const nlohmann::json& display, const char* key) -> std::uint64_t {
    const auto found = display.find(key);
    if (found == display.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // A non-negative number stored as signed is accepted too, since JSON values built in code from
    // signed integers keep that type.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
    return 0;
  };
  for (const auto& device : devices) {
    if (!device.is_object()) continue;
    const auto id = device.find("udid");
    if (id == device.end() || !id->is_string() || id->get_ref<const std::string&>() != udid) continue;
    const auto display = device.find("privateDisplay");
    if (display == device.end() || !display->is_object()) return {};
    return {unsigned_of(*display, "frameSequence"), unsigned_of(*display, "lastFrameAt")};
  }
  return {};
}

void simulator_display_signal(const app_state::DeviceListSources& device_list, std::string udid,
                              std::function<void(DisplaySignal)> done) {
  // Without a live session the device's record holds the placeholder display, whose signal is
  // zero: the inventory is not read for it.
  if (!device_list.registry.get(udid)) return done(DisplaySignal{});
  // A failed device list is answered with the zero signal, not an error, so a snapshot still goes
  // out without frame data.
  app_state::all_device_values(device_list, false, [udid = std::move(udid), done = std::move(done)](error::AppResult<std::vector<nlohmann::json>> devices) {
    if (!devices.ok()) return done(DisplaySignal{});
    done(display_signal_from_devices(*devices, udid));
  });
}

void performance_log_events(const performance::LogEntrySource& log_entries, std::string udid,
                            const performance::SimulatorPerformanceSnapshot& snapshot,
                            std::function<void(nlohmann::json)> done) {
  if (!snapshot.current || !log_entries) return done(nlohmann::json::array());
  // The pid and name are copied out now because `snapshot` is only a reference, and the log source
  // may answer after the caller has released it.
  const std::int32_t pid = snapshot.current->pid;
  std::string name;
  // The name stays empty when the current pid is not in the process list; the events are then
  // searched with the pid and an empty name.
  for (const auto& process : snapshot.processes)
    if (process.pid == pid) {
      name = process.process;
      break;
    }
  log_entries(std::move(udid), performance::kEventLogEntries,
                                [pid, name = std::move(name), done = std::move(done)](performance::LogEntries entries) {
                                  // Unreadable logs give an empty array, so they cost the answer
                                  // its events but never the gauges.
                                  if (!entries) return done(nlohmann::json::array());
                                  done(performance::termination_events(*entries, pid, name));
                                });
}

void simulator_performance_payload(const PerformanceSources& sources, std::string udid, std::optional<std::int32_t> pid,
                                   std::optional<std::uint64_t> window_ms,
                                   std::function<void(error::AppResult<nlohmann::json>)> done) {
  // Both snapshot routes rely on this check, as neither tests the device itself. It comes before
  // the foreground lookup and the registry pass.
  if (auto refused = refused_device(udid, kGaugesIosOnly)) return done(std::move(*refused));
  const std::uint64_t window = performance::history_window_ms(window_ms);
  // The app in front and the display signal are found side by side, while the pass reads the
  // process table.
  performance::SnapshotInputsSource inputs = [sources, udid](std::function<void(performance::SnapshotInputs)> give) {
    // Collects two answers that may arrive in either order and on different threads. Both
    // callbacks share ownership, so it lives until the later one has finished.
    struct Join {
      std::mutex mutex;
      int missing = 2;
      performance::SnapshotInputs inputs;
      std::function<void(performance::SnapshotInputs)> give;
      // The caller passes in the lock it already holds, so storing a value and counting it down
      // are one step. With `missing` at 2, the first answer leaves 1 and returns; the second
      // leaves 0 and delivers. Only one caller can reach 0, which is why the inputs may be moved
      // out.
      void one_done(std::unique_lock<std::mutex> lock) {
        if (--missing > 0) return;
        // Released before `give`, so that the snapshot's continuation does not run under this
        // mutex.
        lock.unlock();
        give(std::move(inputs));
      }
    };
    auto join = std::make_shared<Join>();
    join->give = std::move(give);
    // Both lookups must call back exactly once: a lookup that stays silent would leave `give`
    // uncalled and the request unanswered. An absent app still counts as an answer.
    sources.foreground(udid, [join](std::optional<performance::ForegroundProcess> foreground) {
      std::unique_lock lock(join->mutex);
      join->inputs.foreground = std::move(foreground);
      join->one_done(std::move(lock));
    });
    simulator_display_signal(sources.devices, udid, [join](DisplaySignal signal) {
      std::unique_lock lock(join->mutex);
      join->inputs.frame_sequence = signal.frame_sequence;
      join->inputs.last_frame_ms = signal.last_frame_ms;
      join->one_done(std::move(lock));
    });
  };
  sources.registry.snapshot_beside(
      udid, std::move(inputs), pid, window,
      [log_entries = sources.log_entries, udid, done = std::move(done)](error::AppResult<performance::SimulatorPerformanceSnapshot> snapshot) {
        if (!snapshot.ok()) return done(std::move(snapshot).error());
        // Kept in shared ownership until the events arrive. The snapshot is turned into JSON
        // before the log search, and "events" is then set on that same object.
        auto body = std::make_shared<nlohmann::json>(performance::to_json(*snapshot));
        performance_log_events(log_entries, udid, *snapshot, [body, done](nlohmann::json events) {
          (*body)["events"] = std::move(events);
          done(std::move(*body));
        });
      });
}

// The app in front is found before the listing because `list_processes` takes it as an input, and
// the reply repeats it as "foregroundProcess", null when there is none.
void simulator_processes(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid = performance_udid(request);
  if (auto refused = refused_device(udid, kGaugesIosOnly)) return respond(error_response(*refused));
  const auto sources = performance_sources(state);
  // The registry is captured by value, as `sources` is a local that ends with this function while
  // the callbacks may still be waiting.
  sources.foreground(udid, [registry = sources.registry, udid,
                            respond](std::optional<performance::ForegroundProcess> foreground) {
    registry.list_processes(
        udid, foreground, [udid, foreground, respond](error::AppResult<std::vector<performance::PerformanceProcess>> list) {
          if (!list.ok()) return respond(error_response(list.error()));
          nlohmann::json processes = nlohmann::json::array();
          for (const auto& process : *list) processes.push_back(performance::to_json(process));
          nlohmann::json body = {{"udid", udid},
                                 {"foregroundProcess", foreground ? performance::foreground_process_value(*foreground)
                                                                  : nlohmann::json(nullptr)},
                                 {"processes", std::move(processes)}};
          respond(json_answer(body));
        });
  });
}

void simulator_performance(const AppState& state, http::Request request, http::Responder respond) {
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto pid = query->integer("pid");
  if (!pid.ok()) return respond(query_rejection(pid.error()));
  // The query value is wider than a pid, so the range is checked before the cast below. For
  // example, 2147483647 passes and 2147483648 is refused instead of wrapping to a negative pid.
  if (*pid && (**pid < std::numeric_limits<std::int32_t>::min() || **pid > std::numeric_limits<std::int32_t>::max()))
    return respond(query_rejection(fmt::format("pid: number out of range for a 32-bit integer")));
  auto window = window_query(*query);
  if (!window.ok()) return respond(std::move(window).error());
  std::optional<std::int32_t> selected;
  if (*pid) selected = static_cast<std::int32_t>(**pid);
  answer_performance(state, performance_udid(request), selected, *window, std::move(respond));
}

// Differs from `simulator_performance` only in where the pid comes from: here it is a required
// path segment, so a selected pid is always passed on.
void simulator_process_performance(const AppState& state, http::Request request, http::Responder respond) {
  auto pid = path_i32(request, "pid");
  if (!pid.ok()) return respond(std::move(pid).error());
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto window = window_query(*query);
  if (!window.ok()) return respond(std::move(window).error());
  answer_performance(state, performance_udid(request), *pid, *window, std::move(respond));
}

// Parameters are checked before the device, so a malformed `seconds` is reported first even for an
// Android id. Sampling starts only after the pid is found in this simulator's process list.
void sample_process_stack(const AppState& state, http::Request request, http::Responder respond) {
  auto pid = path_i32(request, "pid");
  if (!pid.ok()) return respond(std::move(pid).error());
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto seconds = query->unsigned_integer("seconds");
  if (!seconds.ok()) return respond(query_rejection(seconds.error()));
  std::string udid = performance_udid(request);
  if (auto refused = refused_device(udid, kSamplingIosOnly)) return respond(error_response(*refused));
  // Three seconds when the caller names none. A given value goes to `sample_stack` unchanged.
  const std::uint64_t requested = seconds->value_or(3);
  const std::int32_t process_id = *pid;
  const auto sources = performance_sources(state);
  sources.foreground(udid, [registry = sources.registry, udid, process_id, requested,
                            respond](std::optional<performance::ForegroundProcess> foreground) {
    registry.list_processes(udid, foreground, [registry, udid, process_id, requested, respond](
                                                           error::AppResult<std::vector<performance::PerformanceProcess>> list) {
      if (!list.ok()) return respond(error_response(list.error()));
      // The pid comes from the URL and could name another process on the host. Only pids in this
      // simulator's list go on to be sampled; an empty list refuses them all.
      bool belongs = false;
      for (const auto& process : *list) belongs = belongs || process.pid == process_id;
      if (!belongs)
        return respond(error_response(
            error::AppError::bad_request(fmt::format("Process {} does not belong to simulator {}.", process_id, udid))));
      performance::sample_stack(tools_of(registry), process_id, requested,
                                [udid, respond](error::AppResult<performance::StackSampleReport> report) {
                                  if (!report.ok()) return respond(error_response(report.error()));
                                  respond(json_answer({{"udid", udid}, {"sample", performance::to_json(*report)}}));
                                });
    });
  });
}

}  // namespace kelmora::api::routes
