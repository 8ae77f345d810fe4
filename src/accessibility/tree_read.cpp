/*
 * Reads the accessibility tree of a device and hands it to a callback, through the cache or past
 * it. The tree_value functions end in read_accessibility_tree, which routes by device id and
 * parsed source to the Android reader, to a native read, or to the in-app agent with a native read
 * behind it. A bad source or a failed Android read reaches the caller as an error, while a failed
 * native read becomes an empty snapshot flagged from_native_failure, which refresh does not store.
 * Trees travel as shared const JSON, and the SnapshotDone overloads copy them for callers that
 * want their own.
 */
#include "accessibility/tree_read.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accessibility/format.hpp"
#include "accessibility/snapshot.hpp"
#include "android/android_management.hpp"
#include "logging/logging.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTreeLog = "kelmora::api::routes::accessibility";
// Bounds a source discovery twice: the timer answers for it after 250 ms, and its own native reads
// must end by the same moment.
constexpr std::chrono::milliseconds kSourceDiscoveryLimit{250};
constexpr std::string_view kNativeAxName = "native-ax";

// No requested depth stays no depth, and the tree is then not trimmed. A requested one is lowered
// to kMaxAccessibilityDepth when above it, so the narrowing to size_t works on a capped value.
std::optional<std::size_t> effective_depth(std::optional<std::uint64_t> requested) {
  if (!requested) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*requested, kMaxAccessibilityDepth));
}

// The tree is const because the cache and several callers may hold the same one at once. Whoever
// needs to change it takes a copy.
SharedSnapshot shared(Json snapshot) { return std::make_shared<const Json>(std::move(snapshot)); }

// The object check matters because operator[] with a key throws on an array or scalar and would
// turn a null into an object. Such a snapshot passes through unchanged.
void set_key(Json& snapshot, const char* key, Json value) {
  if (snapshot.is_object()) snapshot[key] = std::move(value);
}

// The empty snapshot a failed native read turns into; its reason unless suppressed.
Json failed_native_snapshot(const error::AppError& error, const std::vector<std::string>& sources, bool interactive_only) {
  Json empty = empty_accessibility_tree(kNativeAxName, sources, suppress_native_ax_translation_error(error.message()));
  return interactive_only ? interactive_accessibility_snapshot(empty) : empty;
}

using Clock = std::chrono::steady_clock;

//! The native read time one request has used: its native reads share one bound between them.
struct NativeBudget {
  std::mutex mutex;
  Clock::duration spent = Clock::duration::zero();
  // Counts finished reads only, since a read adds its time when it returns. Once spent passes the
  // limit, deadline() lies before now and the next read is refused.
  Clock::duration used() {
    std::lock_guard lock(mutex);
    return spent;
  }
  //! When reads that start now must be done: what is left of the bound.
  Clock::time_point deadline(Clock::time_point now) { return now + (kNativeSnapshotLimit - used()); }
};

//! `runtime` with native reads that end by `until` (on the runtime's clock) when given, within
//! what is left of `budget` when given (and count against it), and read nothing once `ended`
//! says so: the reads a step (a discovery) makes for its request.
std::shared_ptr<const AccessibilityRuntime> bounded_native_reads(std::shared_ptr<const AccessibilityRuntime> runtime,
                                                                 std::optional<Clock::time_point> until,
                                                                 std::shared_ptr<NativeBudget> budget = nullptr,
                                                                 std::function<bool()> ended = {}) {
  // A null runtime is handed back as it is, so the caller meets the same null it passed in.
  if (!runtime) return runtime;
  // Works on a copy, so the runtime other requests share keeps its own native_read. The wrapper
  // captures the original function and the clock.
  auto bounded = std::make_shared<AccessibilityRuntime>(*runtime);
  bounded->native_read = [read = runtime->native_read, now = runtime->now, until, budget, ended = std::move(ended)](
                             const std::string& id, std::optional<AccessibilityPoint> point,
                             std::optional<std::size_t> max_depth, bool interactive_only,
                             std::chrono::milliseconds limit) -> error::AppResult<Json> {
    // Checked before the clock and the device are used, so a read still queued when its request is
    // over costs nothing.
    if (ended && ended()) return error::AppError::native("Native AX source discovery has ended.");
    const auto started = now();
    // The earliest of three ends wins: the caller's limit, the fixed moment and the remaining
    // budget. A read asking for 1000 ms that starts 100 ms into a 250 ms bound gets 150 ms.
    auto end = started + limit;
    if (until) end = std::min(end, *until);
    if (budget) end = std::min(end, budget->deadline(started));
    // Rounds up so that a remainder such as 0.4 ms becomes 1 ms and still counts as time left. A
    // result of zero or less means the end has really been reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - started);
    if (left <= std::chrono::milliseconds::zero())
      return error::AppError::native(
          fmt::format("Native accessibility snapshot timed out after {}ms.", kNativeSnapshotLimit.count()));
    auto result = read(id, point, max_depth, interactive_only, left);
    // Charges the time that passed, not the time granted, and does so for failed reads too. The
    // lock is taken only after the read, so a slow device does not block others asking for the
    // budget.
    if (budget) {
      std::lock_guard lock(budget->mutex);
      budget->spent += now() - started;
    }
    return result;
  };
  return bounded;
}

NativeSnapshotReads native_snapshot_reads(const TreeReads& reads, std::optional<Clock::time_point> deadline) {
  return {reads.runtime, reads.pool, reads.metrics, deadline};
}

// The native read when an in-app source did not serve: the full tree, trimmed, with sources,
// within what is left of the request's deadline.
void native_fallback(const TreeReads& reads, std::string udid, std::optional<std::size_t> depth, bool interactive_only,
                     std::vector<std::string> sources, Clock::time_point deadline, AccessibilityTreeReadDone done) {
  // Asks for the full tree (interactive_only is false here) and filters it in the callback, after
  // trimming and after the metadata is attached.
  accessibility_snapshot_with_retries(
      native_snapshot_reads(reads, deadline), std::move(udid), std::nullopt, depth, false,
      [depth, interactive_only, sources = std::move(sources), done = std::move(done)](error::AppResult<Json> read) {
        // A failure is still answered as a value: the empty snapshot keeps the source list
        // gathered so far, and the true flag keeps it out of the cache.
        if (!read.ok()) return done(AccessibilityTreeRead{shared(failed_native_snapshot(read.error(), sources, interactive_only)), true});
        Json snapshot = std::move(read).value();
        if (depth) trim_roots(snapshot, *depth);
        snapshot = attach_tree_metadata(std::move(snapshot), sources, std::nullopt);
        if (interactive_only) snapshot = interactive_accessibility_snapshot(snapshot);
        done(AccessibilityTreeRead{shared(std::move(snapshot)), false});
      });
}

void android_read(const TreeReads& reads, AccessibilityTreeRequest request, AccessibilityTreeReadDone done) {
  // The id is copied first because the request is moved into the callback within the same call,
  // and argument evaluation order is not fixed.
  const std::string id = request.udid;
  reads.android(
      id, request.max_depth,
      [request = std::move(request), done = std::move(done)](error::AppResult<Json> tree) {
        // Unlike the native paths, a failed Android read is passed on as an error, not turned into
        // an empty snapshot.
        if (!tree.ok()) return done(std::move(tree).error());
        done(AccessibilityTreeRead{shared(android_accessibility_snapshot(std::move(tree).value(), request.source,
                                                                         request.include_hidden, request.interactive_only)),
                                   false});
      });
}

void in_app_read(const TreeReads& reads, AccessibilityTreeRequest request, AccessibilitySource source,
                 std::optional<std::size_t> depth, AccessibilityTreeReadDone done) {
  // One bound for every native read of the request together: the discovery's (its hit test)
  // and the fallback's. The wait for the agent's own answer is not a native read.
  auto budget = std::make_shared<NativeBudget>();
  // A function, not a fixed time, so the deadline is worked out when the fallback starts. If the
  // discovery's hit test used 300 ms, the fallback gets the limit less 300 ms, however long the
  // agent took to answer.
  auto deadline = [runtime = reads.runtime, budget] { return budget->deadline(runtime->now()); };
  reads.in_app_agent(bounded_native_reads(reads.runtime, std::nullopt, budget), request.udid,
                     [reads, request, source, depth, deadline, done](error::Result<InAppAgent, std::string> found) {
    // Without an agent no in-app source can be named, so the fallback lists native-ax alone.
    if (!found.ok())
      return native_fallback(reads, request.udid, depth, request.interactive_only, {std::string(kNativeAxName)}, deadline(),
                             done);
    // Held by shared pointer and captured by the callbacks below, so the agent outlives this
    // function until its last answer has arrived.
    auto agent = std::make_shared<InAppAgent>(std::move(found).value());
    agent->hierarchy(
        depth, source == AccessibilitySource::Uikit, request.include_hidden, request.interactive_only,
        [reads, request, source, depth, deadline, done, agent](error::Result<Json, std::string> hierarchy) {
          if (hierarchy.ok()) {
            return done(AccessibilityTreeRead{
                shared(in_app_accessibility_snapshot(source, agent->available_sources, std::move(hierarchy).value(),
                                                     request.interactive_only)),
                false});
          }
          // The read failed but the agent did answer, so its published sources still go into the
          // fallback's metadata.
          auto sources = available_sources_with_native_ax(&agent->available_sources);
          if (source != AccessibilitySource::Uikit)
            return native_fallback(reads, request.udid, depth, request.interactive_only, std::move(sources), deadline(),
                                   done);
          // A failed UIKit read still learns what the agent publishes from a shallow probe.
          agent->hierarchy(
              0, false, request.include_hidden, false,
              [reads, request, depth, deadline, done, agent, sources](error::Result<Json, std::string> probe) mutable {
                // A failed probe leaves the list as it was. A successful one only corrects the
                // list; its depth 0 tree is dropped and the native tree is what the caller gets.
                if (probe.ok()) sources = available_sources_for_snapshot(std::move(sources), *probe);
                native_fallback(reads, request.udid, depth, request.interactive_only, std::move(sources), deadline(),
                                done);
              });
        });
  });
}

// Empty text means there is nothing to explain, which holds for the sources that are not a
// framework, such as auto and UIKit.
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

// Requests for which no key can be made skip the lookup and are read afresh each time. A hit calls
// done before this function returns, so callers must not count on a later callback.
void cached_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done) {
  auto key = accessibility_cache_key(request.udid, request.source, request.max_depth, request.include_hidden,
                                     request.interactive_only);
  if (key) {
    if (auto hit = reads.cache.lookup(*key)) return done(std::move(hit));
  }
  refresh_accessibility_tree_value(reads, std::move(request), std::move(done));
}

void refresh_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done) {
  auto key = accessibility_cache_key(request.udid, request.source, request.max_depth, request.include_hidden,
                                     request.interactive_only);
  // Taken before the read starts. If the device is invalidated meanwhile, for instance by a tap,
  // the generation no longer matches and the outdated tree is not stored. Taking it in the
  // callback would file a tree from before the tap as current.
  const auto generation = reads.cache.generation(request.udid);
  read_accessibility_tree(reads, std::move(request),
                          [cache = reads.cache, key = std::move(key), generation,
                           done = std::move(done)](error::AppResult<AccessibilityTreeRead> read) {
                            if (!read.ok()) return done(std::move(read).error());
                            // An empty tree from a failed native read is not stored, or later
                            // lookups would repeat the failure instead of trying again. The caller
                            // receives it all the same.
                            if (key && !read->from_native_failure)
                              cache.insert_if_generation(*key, read->snapshot, generation);
                            // Must stay after the insert, since the move empties read->snapshot.
                            done(std::move(read->snapshot));
                          });
}

// Neither looks in the cache nor fills it, so it suits reads that must leave the cached state as
// it is.
void accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done) {
  read_accessibility_tree(reads, std::move(request), [done = std::move(done)](error::AppResult<AccessibilityTreeRead> read) {
    if (!read.ok()) return done(std::move(read).error());
    done(std::move(read->snapshot));
  });
}

namespace {
// Adapts a callback that wants its own JSON to the shared form. The deep copy lets the receiver
// edit the tree without changing the one in the cache. Returning a TreeDone also makes the
// overloads below pick the shared version and not call themselves.
TreeDone copying(SnapshotDone done) {
  return [done = std::move(done)](error::AppResult<SharedSnapshot> snapshot) {
    if (!snapshot.ok()) return done(std::move(snapshot).error());
    done(Json(**snapshot));
  };
}
}  // namespace

void cached_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done) {
  cached_accessibility_tree_value(reads, std::move(request), copying(std::move(done)));
}

void refresh_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done) {
  refresh_accessibility_tree_value(reads, std::move(request), copying(std::move(done)));
}

void accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done) {
  accessibility_tree_value(reads, std::move(request), copying(std::move(done)));
}

// The Android check comes before parsing, so for an Android id the source text is not validated
// here. For other ids an unknown source, or the Android one, is a bad request and no device is
// read.
void read_accessibility_tree(const TreeReads& reads, AccessibilityTreeRequest request, AccessibilityTreeReadDone done) {
  if (android::is_android_id(request.udid)) return android_read(reads, std::move(request), std::move(done));
  auto source = parse(request.source);
  if (!source.ok()) return done(error::AppError::bad_request(source.error()));
  if (*source == AccessibilitySource::AndroidUiautomator)
    return done(error::AppError::bad_request("`android-uiautomator` source is only available for Android emulator IDs."));
  const auto depth = effective_depth(request.max_depth);
  // Auto depends on the kind of read: with interactive_only it goes straight to native-ax, without
  // it the in-app agent is tried first and native-ax is the fallback.
  if (*source == AccessibilitySource::NativeAx || (*source == AccessibilitySource::Auto && request.interactive_only)) {
    return native_ax_accessibility_tree_value(reads, request.udid, depth, request.include_hidden, request.interactive_only,
                                              [done = std::move(done)](AccessibilityTreeRead read) { done(std::move(read)); });
  }
  in_app_read(reads, std::move(request), *source, depth, std::move(done));
}

void native_ax_accessibility_tree_value(const TreeReads& reads, std::string udid, std::optional<std::size_t> effective_depth,
                                        bool include_hidden, bool interactive_only, NativeTreeDone done) {
  // The source discovery and the native read run side by side; the answer waits for both.
  struct Joined {
    // Guards the fields below, because the two halves may finish on different threads and in
    // either order.
    std::mutex mutex;
    std::optional<std::vector<std::string>> sources;
    std::optional<error::AppResult<Json>> read;
    NativeTreeDone done;
  };
  auto joined = std::make_shared<Joined>();
  joined->done = std::move(done);
  auto answer_when_both = [joined, effective_depth, include_hidden, interactive_only] {
    std::unique_lock lock(joined->mutex);
    // Each half calls this after storing its result. The first finds the other missing and
    // returns, the second goes on to answer. The check of done stops a further call from answering
    // twice.
    if (!joined->sources || !joined->read || !joined->done) return;
    auto sources = std::move(*joined->sources);
    auto read = std::move(*joined->read);
    auto done = std::move(joined->done);
    // Set to null explicitly because a moved-from std::function is only guaranteed to be valid,
    // not empty, and the check above relies on it being empty.
    joined->done = nullptr;
    // Released before done runs, so a slow callback does not hold the mutex and work it starts
    // cannot deadlock on it.
    lock.unlock();
    if (!read.ok()) return done({shared(failed_native_snapshot(read.error(), sources, interactive_only)), true});
    Json snapshot = std::move(read).value();
    // The order matters: depth is cut on the raw roots, then sources and includeHidden are
    // written, and the interactive filter runs last on the finished snapshot.
    if (effective_depth) trim_roots(snapshot, *effective_depth);
    snapshot = attach_tree_metadata(std::move(snapshot), sources, std::nullopt);
    if (include_hidden) set_key(snapshot, "includeHidden", true);
    if (interactive_only) snapshot = interactive_accessibility_snapshot(snapshot);
    done({shared(std::move(snapshot)), false});
  };
  // The discovery first: its hit test is a small read, queued ahead of the tree's.
  native_ax_available_sources(reads, udid, [joined, answer_when_both](std::vector<std::string> sources) {
    {
      // The lock ends with this block because answer_when_both takes the same non-recursive mutex;
      // calling it inside would deadlock.
      std::lock_guard lock(joined->mutex);
      joined->sources = std::move(sources);
    }
    answer_when_both();
  });
  // The deadline is counted from now, after the discovery has been started, and covers the retries
  // together, not each attempt.
  accessibility_snapshot_with_retries(native_snapshot_reads(reads, reads.runtime->now() + kNativeSnapshotLimit),
                                      std::move(udid), std::nullopt, effective_depth, interactive_only,
                                      [joined, answer_when_both](error::AppResult<Json> read) {
                                        {
                                          std::lock_guard lock(joined->mutex);
                                          joined->read = std::move(read);
                                        }
                                        answer_when_both();
                                      });
}

void native_ax_available_sources(const TreeReads& reads, std::string udid, SourcesDone done) {
  struct Discovery {
    // Set by whichever comes first, the agent's answer or the timer. It is atomic because the two
    // may race from different threads.
    std::atomic<bool> finished{false};
    SourcesDone done;
  };
  auto discovery = std::make_shared<Discovery>();
  discovery->done = std::move(done);
  auto finish = [discovery](std::vector<std::string> sources) {
    // exchange lets exactly one caller through, and only that one touches done, so no mutex is
    // needed. The return value tells a caller whether its outcome was the one delivered, which
    // keeps a late agent error or a late timer from logging.
    if (discovery->finished.exchange(true)) return false;
    auto done = std::move(discovery->done);
    done(std::move(sources));
    return true;
  };
  // The discovery's own native reads (its hit test) end with its bound: once it has passed
  // nobody waits for them, and the device's thread is left to reads that have a caller.
  auto gated = reads.runtime ? bounded_native_reads(reads.runtime, reads.runtime->now() + kSourceDiscoveryLimit, nullptr,
                                                    [discovery] { return discovery->finished.load(); })
                             : reads.runtime;
  reads.in_app_agent(std::move(gated), udid, [finish, udid](error::Result<InAppAgent, std::string> agent) {
    if (!agent.ok()) {
      if (finish({std::string(kNativeAxName)}))
        logging::debug(kTreeLog, "Native AX source discovery found no inspector for {}: {}", udid, agent.error());
      return;
    }
    finish(available_sources_with_native_ax(&agent->available_sources));
  });
  // The agent may have answered before in_app_agent returned, in which case no timer has to be
  // set.
  if (discovery->finished.load()) return;
  // On timeout the answer is native-ax alone. An agent that answers later is ignored, so a slow
  // app shortens the source list but does not hold the tree back beyond this limit.
  reads.runtime->after(kSourceDiscoveryLimit, [finish, udid] {
    if (finish({std::string(kNativeAxName)})) logging::debug(kTreeLog, "Native AX source discovery timed out for {}", udid);
  });
}

// The result follows the fixed order of this list, not the published order, and drops names
// outside it. Published swiftui, uikit, flutter gives flutter, swiftui, native-ax. A null list
// gives native-ax alone.
std::vector<std::string> available_sources_with_native_ax(const std::vector<std::string>* published) {
  std::vector<std::string> out;
  if (published) {
    for (std::string_view name : {"tesselweaver", "react-native", "flutter", "swiftui", "in-app-inspector"}) {
      if (std::find(published->begin(), published->end(), name) != published->end())
        out.emplace_back(name);
    }
  }
  out.emplace_back(kNativeAxName);
  return out;
}

// Corrects the list by what the snapshot says it came from. A snapshot that is not an object, or
// has no string source, changes nothing.
std::vector<std::string> available_sources_for_snapshot(std::vector<std::string> sources, const Json& snapshot) {
  if (!snapshot.is_object()) return sources;
  auto it = snapshot.find("source");
  if (it == snapshot.end() || !it->is_string()) return sources;
  const std::string& source = it->get_ref<const std::string&>();
  // For these two frameworks the inspector entry is removed first. With in-app-inspector,
  // native-ax and a flutter snapshot the result is flutter, native-ax.
  if (source == "react-native" || source == "flutter") std::erase(sources, "in-app-inspector");
  if (framework_source(source)) {
    // A framework already listed keeps its place, and a missing one goes to the front. The later
    // check for the inspector relies on a framework being first.
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.insert(sources.begin(), source);
    return sources;
  }
  if (source == "in-app-inspector" && std::find(sources.begin(), sources.end(), source) == sources.end()) {
    // Looks at the front entry only. With swiftui, native-ax the inspector lands at index 1; with
    // native-ax alone it lands at index 0, so it stays ahead of native-ax in both cases.
    const bool after_framework = !sources.empty() && framework_source(sources.front());
    sources.insert(sources.begin() + (after_framework ? 1 : 0), source);
  }
  return sources;
}

// Appends at the end only when absent, so existing entries keep their order and a repeated call
// has no effect.
void push_unique_source(std::vector<std::string>& sources, std::string_view name) {
  if (std::find(sources.begin(), sources.end(), name) == sources.end()) sources.emplace_back(name);
}

bool framework_source(std::string_view name) {
  return name == "tesselweaver" || name == "react-native" || name == "flutter" || name == "swiftui";
}

Json in_app_accessibility_snapshot(AccessibilitySource requested, const std::vector<std::string>& published,
                                   Json hierarchy, bool interactive_only) {
  auto sources = available_sources_for_snapshot(available_sources_with_native_ax(&published), hierarchy);
  std::optional<std::string> reason;
  // A reason is given when a framework was requested by name but the hierarchy came from
  // elsewhere. Asking for React Native and getting in-app-inspector still returns that hierarchy,
  // with the text saying why it differs.
  if (auto text = framework_reason(requested); !text.empty()) {
    const Json* source = nullptr;
    if (hierarchy.is_object()) {
      if (auto it = hierarchy.find("source"); it != hierarchy.end()) source = &*it;
    }
    // A missing or non-string source counts as a mismatch too. The pointer refers into hierarchy,
    // so the comparison has to finish before hierarchy is moved below.
    if (!source || !source->is_string() || *source != canonical_name(requested)) reason = std::string(text);
  }
  hierarchy = attach_tree_metadata(std::move(hierarchy), sources, reason);
  if (interactive_only) hierarchy = interactive_accessibility_snapshot(hierarchy);
  return hierarchy;
}

Json android_accessibility_snapshot(Json snapshot, const std::optional<std::string>& source, bool include_hidden,
                                    bool interactive_only) {
  if (include_hidden) set_key(snapshot, "includeHidden", true);
  // Records a source only when one was named: absent and "auto" both leave the key out. Both keys
  // are set before the interactive filter, which gets the annotated tree.
  if (source && *source != "auto") set_key(snapshot, "requestedSource", *source);
  if (interactive_only) snapshot = interactive_accessibility_snapshot(snapshot);
  return snapshot;
}

}  // namespace kelmora::accessibility
