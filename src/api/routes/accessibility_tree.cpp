/*
 * Reads a device's accessibility tree from the source a request names and answers it as a shared,
 * read-only snapshot. The route goes through the cached read, which on a miss refreshes through
 * `read_accessibility_tree`; that one picks Android, native or in-app reading. In-app reads fall
 * back to the native one, and a failed native read becomes an empty snapshot marked so that it is
 * not cached. Native reads are held to time limits, by a deadline or by a budget that one
 * request's reads share. Work continues in callbacks that may run later, so state they share is
 * held by shared pointers and locked or atomic.
 */
#include "api/routes/accessibility_tree.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <fmt/format.h>

#include "accessibility/format.hpp"
#include "accessibility/snapshot.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/inspector_bindings.hpp"
#include "inspector_client/hierarchy.hpp"
#include "accessibility/format.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "accessibility/runtime.hpp"
#include "logging/logging.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;
using accessibility::AccessibilitySource;

constexpr std::string_view kTreeLog = "kelmora::api::routes::accessibility";
// Longest time a native read's source discovery may take to answer; after it, native is reported
// as the one source.
constexpr std::chrono::milliseconds kSourceDiscoveryLimit{250};
constexpr std::string_view kNativeAx = "native-ax";

// Caps the request while it is still 64 bits wide and converts afterwards, so a huge value becomes
// the maximum depth instead of being cut off by the conversion. No request stays no limit.
std::optional<std::size_t> effective_depth(std::optional<std::uint64_t> requested) {
  if (!requested) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*requested, kMaxAccessibilityDepth));
}

// Const because the same snapshot can be held by the cache and by several callers at once; whoever
// wants to edit it has to copy it.
SharedSnapshot shared(Json snapshot) { return std::make_shared<const Json>(std::move(snapshot)); }

// Leaves anything but an object alone: `[]` with a key throws on arrays and plain values, and
// would turn null into an object.
void set_key(Json& snapshot, const char* key, Json value) {
  if (snapshot.is_object()) snapshot[key] = std::move(value);
}

// The empty snapshot a failed native read turns into; its reason unless suppressed.
Json failed_native_snapshot(const error::AppError& error, const std::vector<std::string>& sources, bool interactive_only) {
  // Still lists the sources found, so a client can see what else to ask for. Callers pair this
  // snapshot with a `true` that marks it as a native failure.
  Json empty = empty_accessibility_tree(kNativeAx, sources, suppress_native_ax_translation_error(error.message()));
  return interactive_only ? accessibility::interactive_accessibility_snapshot(empty) : empty;
}

using Clock = std::chrono::steady_clock;

//! The native read time one request has used: its native reads share one bound between them.
struct NativeBudget {
  // Guards `spent`, which a finishing read adds to while another callback may be asking for the
  // deadline.
  std::mutex mutex;
  Clock::duration spent = Clock::duration::zero();
  // Takes the lock itself, and `deadline` calls it, so neither may be called with the mutex held.
  // If the bound were 8000 ms and 3000 ms were spent, a read starting now would have 5000 ms.
  Clock::duration used() {
    std::lock_guard lock(mutex);
    return spent;
  }
  //! When reads that start now must be done: what is left of the bound.
  Clock::time_point deadline(Clock::time_point now) { return now + (kNativeSnapshotLimit - used()); }
};

//! `state` whose native reads end by `until` (on the runtime's clock) when given, within what is
//! left of `budget` when given (and count against it), and read nothing once `ended` says so:
//! the reads a step (a discovery) makes for its request.
AppState bounded_native_reads(const AppState& state, std::optional<Clock::time_point> until,
                              std::shared_ptr<NativeBudget> budget = nullptr, std::function<bool()> ended = {}) {
  AppState bounded = state;
  if (!state.accessibility_runtime) return bounded;
  // Copies the runtime before replacing its read: the original is shared with the rest of the
  // service, whose reads must not get this request's limits.
  auto runtime = std::make_shared<AccessibilityRuntime>(*state.accessibility_runtime);
  runtime->native_read = [read = state.accessibility_runtime->native_read, now = state.accessibility_runtime->now,
                          until, budget, ended = std::move(ended)](
                             const std::string& id, std::optional<AccessibilityPoint> point,
                             std::optional<std::size_t> max_depth, bool interactive_only,
                             std::chrono::milliseconds limit) -> error::AppResult<Json> {
    // Checked when the read is about to run, not when it was queued, so a read whose discovery
    // ended in the meantime costs the device nothing.
    if (ended && ended()) return error::AppError::native("Native AX source discovery has ended.");
    const auto started = now();
    // The earliest of the limits wins: with a limit of 8000 ms, an `until` 250 ms away and 5000 ms
    // of budget left, the read gets 250 ms.
    auto end = started + limit;
    if (until) end = std::min(end, *until);
    if (budget) end = std::min(end, budget->deadline(started));
    // Rounds up, so 0.4 ms left still gives a read of 1 ms, while an end already reached gives 0
    // or less and fails below without calling the read.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - started);
    if (left <= std::chrono::milliseconds::zero())
      return error::AppError::native(
          fmt::format("Native accessibility snapshot timed out after {}ms.", kNativeSnapshotLimit.count()));
    auto result = read(id, point, max_depth, interactive_only, left);
    if (budget) {
      // Charges the time the read itself took, whether it succeeded or failed. Time spent waiting
      // in a queue before it started is not counted.
      std::lock_guard lock(budget->mutex);
      budget->spent += now() - started;
    }
    return result;
  };
  bounded.accessibility_runtime = std::move(runtime);
  return bounded;
}

// The native read when an in-app source did not serve: the full tree, trimmed, with sources,
// within what is left of the request's deadline.
void native_fallback(const AppState& state, std::string udid, std::optional<std::size_t> depth, bool interactive_only,
                     std::vector<std::string> sources, Clock::time_point deadline, AccessibilityTreeReadDone done) {
  // Asks for the full tree even for an interactive-only request; the filter is applied in the
  // callback, once the tree is trimmed and has its metadata.
  accessibility_snapshot_with_retries(
      native_snapshot_reads(state, deadline), std::move(udid), std::nullopt, depth, false,
      [depth, interactive_only, sources = std::move(sources), done = std::move(done)](error::AppResult<Json> read) {
        // A failure is still an answer here, so the caller gets a snapshot instead of an error.
        if (!read.ok()) return done(AccessibilityTreeRead{shared(failed_native_snapshot(read.error(), sources, interactive_only)), true});
        Json snapshot = std::move(read).value();
        if (depth) trim_roots(snapshot, *depth);
        snapshot = attach_tree_metadata(std::move(snapshot), sources, std::nullopt);
        if (interactive_only) snapshot = accessibility::interactive_accessibility_snapshot(snapshot);
        done(AccessibilityTreeRead{shared(std::move(snapshot)), false});
      });
}

void android_read(const AppState& state, AccessibilityTreeRequest request, AccessibilityTreeReadDone done) {
  // Copied first because the same call moves the request into its callback, and the order in which
  // arguments are evaluated is not fixed.
  const std::string id = request.udid;
  android::android_accessibility_tree(
      *state.blocking_pool, id, request.max_depth,
      [request = std::move(request), done = std::move(done)](error::AppResult<Json> tree) {
        // Unlike a failed native read, a failed Android read is passed on as an error.
        if (!tree.ok()) return done(std::move(tree).error());
        done(AccessibilityTreeRead{shared(android_accessibility_snapshot(std::move(tree).value(), request.source,
                                                                         request.include_hidden, request.interactive_only)),
                                   false});
      });
}

void in_app_read(const AppState& state, AccessibilityTreeRequest request, AccessibilitySource source,
                 std::optional<std::size_t> depth, AccessibilityTreeReadDone done) {
  // One bound for every native read of the request together: the discovery's (its hit test)
  // and the fallback's. The wait for the agent's own answer is not a native read.
  auto budget = std::make_shared<NativeBudget>();
  // A function, not a time, so it is worked out when the fallback starts. With a bound of 8000 ms
  // and 300 ms spent on discovery reads, the fallback gets 7700 ms from its own start, however
  // long the agent took to answer.
  auto deadline = [runtime = state.accessibility_runtime, budget] { return budget->deadline(runtime->now()); };
  inspector_session_for_state(bounded_native_reads(state, std::nullopt, budget), request.udid, [state, request, source, depth, deadline,
                                                    done](error::Result<InspectorSession, std::string> found) {
    // Without a session no in-app source is known, so the fallback lists native alone.
    if (!found.ok())
      return native_fallback(state, request.udid, depth, request.interactive_only, {std::string(kNativeAx)}, deadline(),
                             done);
    // The session must outlive this callback, as the hierarchy reads that follow finish later and
    // still use it.
    auto session = std::make_shared<InspectorSession>(std::move(found).value());
    run_in_app_inspector_hierarchy(
        state.inspectors, *session, depth, source == AccessibilitySource::Uikit, request.include_hidden, request.interactive_only,
        [state, request, source, depth, deadline, done, session](error::Result<Json, std::string> hierarchy) {
          if (hierarchy.ok()) {
            return done(AccessibilityTreeRead{
                shared(in_app_accessibility_snapshot(source, *session, std::move(hierarchy).value(), request.interactive_only)),
                false});
          }
          // The agent was found but did not serve the tree, so its sources stay on the list next
          // to the native one.
          auto sources = available_sources_with_native_ax(session.get());
          if (source != AccessibilitySource::Uikit)
            return native_fallback(state, request.udid, depth, request.interactive_only, std::move(sources), deadline(),
                                   done);
          // A failed UIKit read still learns what the agent publishes from a shallow probe.
          run_in_app_inspector_hierarchy(
              state.inspectors, *session, 0, false, request.include_hidden, false,
              [state, request, depth, deadline, done, session, sources](error::Result<Json, std::string> probe) mutable {
                // The lambda is mutable so that the captured list can be updated and moved out. If
                // the probe fails too, the list goes on unchanged.
                if (probe.ok()) sources = available_sources_for_snapshot(std::move(sources), *probe);
                native_fallback(state, request.udid, depth, request.interactive_only, std::move(sources), deadline(),
                                done);
              });
        });
  });
}

// An empty text means the source is not one an app publishes itself; the caller then gives no
// fallback reason.
std::string_view framework_reason(AccessibilitySource source) {
  switch (source) {
    case AccessibilitySource::Tesselweaver: return "TesselWeaver hierarchy is not published by the app.";
    case AccessibilitySource::ReactNative: return "React Native hierarchy is not published by the app.";
    case AccessibilitySource::Flutter: return "Flutter hierarchy is not published by the app.";
    case AccessibilitySource::Swiftui: return "SwiftUI hierarchy is not published by the app.";
    default: return {};
  }
}

}  // namespace

void accessibility_tree(const AppState& state, http::Request request, http::Responder respond) {
  auto query = api::QueryString::parse(request.query);
  // Each unreadable parameter ends the request with a rejection before anything is read from the
  // cache or the device.
  if (!query.ok()) return respond(api::query_rejection(query.error()));
  auto source = query->text("source");
  if (!source.ok()) return respond(api::query_rejection(source.error()));
  auto depth = query->unsigned_integer("maxDepth");
  if (!depth.ok()) return respond(api::query_rejection(depth.error()));
  auto hidden = query->boolean("includeHidden");
  if (!hidden.ok()) return respond(api::query_rejection(hidden.error()));
  auto interactive = query->boolean("interactiveOnly");
  if (!interactive.ok()) return respond(api::query_rejection(interactive.error()));
  // Flags left out count as false, while a missing source or depth stays absent, so later steps
  // can tell it from a value that was sent.
  AccessibilityTreeRequest read{std::string(request.param("udid").value_or("")), std::move(*source), *depth,
                                hidden->value_or(false), interactive->value_or(false)};
  cached_accessibility_tree_value(state, std::move(read), [respond](error::AppResult<SharedSnapshot> snapshot) {
    if (!snapshot.ok()) return respond(api::error_response(snapshot.error()));
    // Invalid UTF-8 in an element's text is written as the replacement character; the default
    // handler would throw and lose the whole answer.
    respond(http::Response::json(200, (*snapshot)->dump(-1, ' ', false, Json::error_handler_t::replace)));
  });
}

// Lets a client report input that did not pass through this service, so that the device's cached
// trees are not served after it. It starts no read and does not check the udid.
void accessibility_input_changed(const AppState& state, http::Request request, http::Responder respond) {
  state.accessibility_cache.invalidate(request.param("udid").value_or(""));
  respond(http::Response::json(200, R"({"ok":true})"));
}

void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  auto key = accessibility_cache_key(request.udid, request.source, request.max_depth, request.include_hidden,
                                     request.interactive_only);
  // A request may have no key; it then skips the lookup here and the insert after the refresh, and
  // is read anew each time.
  if (key) {
    if (auto hit = state.accessibility_cache.lookup(*key)) return done(std::move(hit));
  }
  refresh_accessibility_tree_value(state, std::move(request), std::move(done));
}

void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  auto key = accessibility_cache_key(request.udid, request.source, request.max_depth, request.include_hidden,
                                     request.interactive_only);
  // Taken before the read starts and given to the insert afterwards. If the screen changes during
  // the read, the number shows that the tree belongs to the earlier state; fetched in the
  // callback, it would make an outdated tree look current.
  const auto generation = state.accessibility_cache.generation(request.udid);
  read_accessibility_tree(state, std::move(request),
                          [cache = state.accessibility_cache, key = std::move(key), generation,
                           done = std::move(done)](error::AppResult<AccessibilityTreeRead> read) {
                            if (!read.ok()) return done(std::move(read).error());
                            // An empty snapshot from a failed read goes to this caller but not
                            // into the cache, where it would hide the real tree from later
                            // requests.
                            if (key && !read->from_native_failure)
                              cache.insert_if_generation(*key, read->snapshot, generation);
                            done(std::move(read->snapshot));
                          });
}

// Goes around the cache both ways: it neither looks up a snapshot nor stores the one it reads.
void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  read_accessibility_tree(state, std::move(request), [done = std::move(done)](error::AppResult<AccessibilityTreeRead> read) {
    if (!read.ok()) return done(std::move(read).error());
    done(std::move(read->snapshot));
  });
}

namespace {
// Adapts a callback that wants a Json of its own to the shared form. The tree is copied in full,
// since the shared one is const and may also sit in the cache. Parentheses matter: with braces,
// the JSON library may wrap the value in an array.
TreeDone copying(SnapshotDone done) {
  return [done = std::move(done)](error::AppResult<SharedSnapshot> snapshot) {
    if (!snapshot.ok()) return done(std::move(snapshot).error());
    done(Json(**snapshot));
  };
}
}  // namespace

// `copying` returns a TreeDone, which selects the overload above; passing the SnapshotDone on
// directly would call this function again.
void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  cached_accessibility_tree_value(state, std::move(request), copying(std::move(done)));
}

void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  refresh_accessibility_tree_value(state, std::move(request), copying(std::move(done)));
}

void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  accessibility_tree_value(state, std::move(request), copying(std::move(done)));
}

void read_accessibility_tree(const AppState& state, AccessibilityTreeRequest request, AccessibilityTreeReadDone done) {
  // Decided before the source is parsed, so for an Android device the source text is not
  // validated, merely recorded in the snapshot.
  if (android::is_android_id(request.udid)) return android_read(state, std::move(request), std::move(done));
  auto source = accessibility::parse(request.source);
  if (!source.ok()) return done(error::AppError::bad_request(source.error()));
  // This source parses as a known name, so it has to be refused here, once the device is known not
  // to be Android.
  if (*source == AccessibilitySource::AndroidUiautomator)
    return done(error::AppError::bad_request("`android-uiautomator` source is only available for Android emulator IDs."));
  const auto depth = effective_depth(request.max_depth);
  // An automatic request for interactive elements goes straight to the native read; the same
  // request without that flag tries the app's agent first.
  if (*source == AccessibilitySource::NativeAx || (*source == AccessibilitySource::Auto && request.interactive_only)) {
    return native_ax_accessibility_tree_value(state, request.udid, depth, request.include_hidden, request.interactive_only,
                                              [done = std::move(done)](AccessibilityTreeRead read) { done(std::move(read)); });
  }
  // What remains is the automatic source for full trees and the sources that an app's agent
  // serves.
  in_app_read(state, std::move(request), *source, depth, std::move(done));
}

void native_ax_accessibility_tree_value(const AppState& state, std::string udid, std::optional<std::size_t> effective_depth,
                                        bool include_hidden, bool interactive_only, NativeTreeDone done) {
  // The source discovery and the native read run side by side; the answer waits for both.
  struct Joined {
    // Guards the three fields below, since the two halves may finish on different threads and in
    // either order.
    std::mutex mutex;
    std::optional<std::vector<std::string>> sources;
    std::optional<error::AppResult<Json>> read;
    NativeTreeDone done;
  };
  auto joined = std::make_shared<Joined>();
  joined->done = std::move(done);
  // Called after each half. The first call finds the other half missing and returns; the second
  // builds the answer.
  auto answer_when_both = [joined, effective_depth, include_hidden, interactive_only] {
    std::unique_lock lock(joined->mutex);
    if (!joined->sources || !joined->read || !joined->done) return;
    auto sources = std::move(*joined->sources);
    auto read = std::move(*joined->read);
    auto done = std::move(joined->done);
    // Marks the answer as taken. Both halves can be stored before either call gets the lock, and
    // then both calls would see a complete pair.
    joined->done = nullptr;
    // Released before the snapshot is built and the callback runs, so the caller's code does not
    // run under this lock.
    lock.unlock();
    if (!read.ok()) return done({shared(failed_native_snapshot(read.error(), sources, interactive_only)), true});
    Json snapshot = std::move(read).value();
    // Trims first, then adds the metadata, and filters last, so the filter works on the complete
    // snapshot.
    if (effective_depth) trim_roots(snapshot, *effective_depth);
    snapshot = attach_tree_metadata(std::move(snapshot), sources, std::nullopt);
    if (include_hidden) set_key(snapshot, "includeHidden", true);
    if (interactive_only) snapshot = accessibility::interactive_accessibility_snapshot(snapshot);
    done({shared(std::move(snapshot)), false});
  };
  // The discovery first: its hit test is a small read, queued ahead of the tree's.
  native_ax_available_sources(state, udid, [joined, answer_when_both](std::vector<std::string> sources) {
    {
      std::lock_guard lock(joined->mutex);
      joined->sources = std::move(sources);
    }
    // Stands outside the block above because it takes the same mutex, which a thread can't lock
    // twice.
    answer_when_both();
  });
  // The deadline is fixed at this point, so the read and its retries share one bound instead of
  // getting a new one each. The udid may be moved now, as the discovery above took its copy.
  accessibility_snapshot_with_retries(native_snapshot_reads(state, state.accessibility_runtime->now() + kNativeSnapshotLimit),
                                      std::move(udid), std::nullopt, effective_depth, interactive_only,
                                      [joined, answer_when_both](error::AppResult<Json> read) {
                                        {
                                          std::lock_guard lock(joined->mutex);
                                          joined->read = std::move(read);
                                        }
                                        answer_when_both();
                                      });
}

void native_ax_available_sources(const AppState& state, std::string udid, SourcesDone done) {
  struct Discovery {
    std::atomic<bool> finished{false};
    SourcesDone done;
  };
  auto discovery = std::make_shared<Discovery>();
  discovery->done = std::move(done);
  // The first caller wins: `exchange` returns the old value, so a second caller sees true and
  // leaves. The result says whether this call gave the answer. Setting the flag also makes the
  // discovery's native reads that have not started yet refuse to run.
  auto finish = [discovery](std::vector<std::string> sources) {
    if (discovery->finished.exchange(true)) return false;
    auto done = std::move(discovery->done);
    done(std::move(sources));
    return true;
  };
  // The discovery's own native reads (its hit test) end with its bound: once it has passed
  // nobody waits for them, and the device's thread is left to reads that have a caller.
  AppState gated = state.accessibility_runtime
                       ? bounded_native_reads(state, state.accessibility_runtime->now() + kSourceDiscoveryLimit, nullptr,
                                              [discovery] { return discovery->finished.load(); })
                       : state;
  // Uses the gated state, so a native read made during the discovery ends with the discovery's
  // time limit.
  inspector_session_for_state(gated, udid, [finish, udid](error::Result<InspectorSession, std::string> session) {
    if (!session.ok()) {
      // Logged when this failure is what settled the answer; one that arrives after the timeout
      // stays silent.
      if (finish({std::string(kNativeAx)}))
        logging::debug(kTreeLog, "Native AX source discovery found no inspector for {}: {}", udid, session.error());
      return;
    }
    finish(available_sources_with_native_ax(&*session));
  });
  // The session callback may already have run inside the call above, and then no timer is needed.
  if (discovery->finished.load()) return;
  // Answers with native alone if the session is not there in time. A session found later is
  // dropped by `finish`, and a timer that fires after an answer does nothing.
  state.accessibility_runtime->after(kSourceDiscoveryLimit, [finish, udid] {
    if (finish({std::string(kNativeAx)})) logging::debug(kTreeLog, "Native AX source discovery timed out for {}", udid);
  });
}

std::vector<std::string> available_sources_with_native_ax(const InspectorSession* session) {
  std::vector<std::string> out;
  if (session) {
    // This list fixes the order of the result, whatever order the session has: "swiftui",
    // "react-native" becomes "react-native", "swiftui", "native-ax". Names not listed here are
    // left out.
    for (std::string_view name : {"tesselweaver", "react-native", "flutter", "swiftui", "in-app-inspector"}) {
      if (std::find(session->available_sources.begin(), session->available_sources.end(), name) !=
          session->available_sources.end())
        out.emplace_back(name);
    }
  }
  // Added last and without a condition, so the result is not empty even when there is no session.
  out.emplace_back(kNativeAx);
  return out;
}

std::vector<std::string> available_sources_for_snapshot(std::vector<std::string> sources, const Json& snapshot) {
  if (!snapshot.is_object()) return sources;
  auto it = snapshot.find("source");
  if (it == snapshot.end() || !it->is_string()) return sources;
  const std::string& source = it->get_ref<const std::string&>();
  // Removes the general inspector entry for these two: "in-app-inspector", "native-ax" with a
  // "flutter" snapshot becomes "flutter", "native-ax".
  if (source == "react-native" || source == "flutter") std::erase(sources, "in-app-inspector");
  if (framework_source(source)) {
    // Puts the framework that really served the tree in front, unless it is listed already; an
    // existing entry keeps its place.
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.insert(sources.begin(), source);
    return sources;
  }
  if (source == "in-app-inspector" && std::find(sources.begin(), sources.end(), source) == sources.end()) {
    // A leading framework stays first: "swiftui", "native-ax" becomes "swiftui",
    // "in-app-inspector", "native-ax", while "native-ax" alone gets the new entry in front. The
    // check for an empty list protects `front`.
    const bool after_framework = !sources.empty() && framework_source(sources.front());
    sources.insert(sources.begin() + (after_framework ? 1 : 0), source);
  }
  return sources;
}

// Appends at the end, so the order of the existing names is kept.
void push_unique_source(std::vector<std::string>& sources, std::string_view name) {
  if (std::find(sources.begin(), sources.end(), name) == sources.end()) sources.emplace_back(name);
}

// The general inspector and native names are not frameworks; `available_sources_for_snapshot`
// relies on that to place them differently.
bool framework_source(std::string_view name) {
  return name == "tesselweaver" || name == "react-native" || name == "flutter" || name == "swiftui";
}

Json in_app_accessibility_snapshot(AccessibilitySource requested, const InspectorSession& session, Json hierarchy,
                                   bool interactive_only) {
  auto sources = available_sources_for_snapshot(available_sources_with_native_ax(&session), hierarchy);
  std::optional<std::string> reason;
  if (auto text = framework_reason(requested); !text.empty()) {
    const Json* source = nullptr;
    if (hierarchy.is_object()) {
      if (auto it = hierarchy.find("source"); it != hierarchy.end()) source = &*it;
    }
    // A reason is given when the tree names no source, or one other than the framework asked for:
    // a "flutter" request answered from "in-app-inspector" gets one, and an answer from "flutter"
    // does not.
    if (!source || !source->is_string() || *source != accessibility::canonical_name(requested)) reason = std::string(text);
  }
  hierarchy = attach_tree_metadata(std::move(hierarchy), sources, reason);
  if (interactive_only) hierarchy = accessibility::interactive_accessibility_snapshot(hierarchy);
  return hierarchy;
}

Json android_accessibility_snapshot(Json snapshot, const std::optional<std::string>& source, bool include_hidden,
                                    bool interactive_only) {
  if (include_hidden) set_key(snapshot, "includeHidden", true);
  // Records the text as it was sent. An absent source and "auto" express no wish, so neither
  // leaves a key.
  if (source && *source != "auto") set_key(snapshot, "requestedSource", *source);
  if (interactive_only) snapshot = accessibility::interactive_accessibility_snapshot(snapshot);
  return snapshot;
}

}  // namespace kelmora::api::routes
