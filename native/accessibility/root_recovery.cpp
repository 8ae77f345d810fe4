/*
 * Finds the processes whose accessibility trees make up a simulated device's screen, ranks them,
 * and corrects the frames of widget trees serialized in their own coordinates. Recovery merges
 * three sources into one map keyed by process: the first lookup, hit tests on a grid of points,
 * and a launchctl query for the foreground application. The sorted result leads with the best
 * candidate. The repairs run later, on serialized roots: they pair widget nodes with equally
 * labelled or similarly sized nodes of other applications and rescale the widget frames onto them.
 * Process paths and names come from one replaceable, mutex-guarded process table.
 */
#include "native/accessibility/root_recovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "env/settings.hpp"
#include "native/accessibility/ax_debug_log.hpp"
#include "native/accessibility/ax_elements.hpp"
#include "native/process/process_runner.hpp"
#include "platform/host_paths.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/process_table.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::accessibility {

namespace objc = platform::objc;
using Candidate = ZRPAXRootCandidate;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kXcrunPath = "/usr/bin/xcrun";
// Limits the listing alone; the budget below starts only when the listing has returned.
constexpr auto kListingLimit = std::chrono::milliseconds(1000);
constexpr auto kServiceQueriesBudget = std::chrono::milliseconds(1000);
// A service query that starts just before the deadline still gets this long, so the budget can be
// overrun by about 0.1 s.
constexpr double kServiceQueryFloorSeconds = 0.1;
constexpr double kAnchorMatchLimit = 0.9;

std::string lower(std::string_view text) { return text::ascii_lower(text); }

// "/a/b/" gives "b", and a lone "/" gives an empty name. The result points into the caller's text,
// so that text must outlive it.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One line for the debug log. The doubled braces print as single ones, and a candidate without a
// translation shows "(null)".
std::string describe(const Candidate& c) {
  return fmt::format("{{pid = {}; displayID = {}; area = {}; childCount = {}; hitCount = {}; isExtension = {}; "
                     "processPath = {}; translation = {}}}",
                     c.pid, c.displayID, c.area, c.childCount, c.hitCount, c.isExtension ? 1 : 0, c.processPath,
                     c.translation ? c.translation->description() : std::string("(null)"));
}

std::string describe(const objc::Rect& r) { return ZRPAXStringFromRect(r); }

//! Sends `selector` when answered, catching what it raises; none otherwise.
std::optional<objc::Value> guarded_send(const objc::ObjectRef& object, std::string_view selector,
                                        const objc::Args& args = {}) {
  try {
    // The null test must come first, since `responds_to` is called through the pointer. A missing
    // object, an unknown selector and a failed reply all end as the same "none", so callers have a
    // single failure case.
    if (!object || !object->responds_to(selector)) return std::nullopt;
    auto reply = object->invoke(selector, args);
    if (!reply.ok()) return std::nullopt;
    return std::move(*reply);
  } catch (...) {
    ZRPAXDebugLog("selector {} threw {}", selector, ZRPAXExceptionDescription());
    return std::nullopt;
  }
}

// Null also when the send failed, so a null answer alone does not tell an empty spot from a
// request that got no reply. `hit_test_probe_points` asks `give_up` again to separate the two.
objc::ObjectRef object_at_point(const objc::ObjectRef& translator, const objc::Point& point, std::int64_t display,
                                std::string_view token) {
  auto reply = guarded_send(translator, "objectAtPoint:displayId:bridgeDelegateToken:",
                            {objc::Value(point), objc::Value(display), objc::Value(token)});
  return reply ? reply->object() : nullptr;
}

//! Hit tests in flight at once: the device's completion pool carries four round trips.
constexpr std::size_t kHitTestsAtOnce = 4;

//! The hit tests of every probe point on every display, probe point first, asked
//! `kHitTestsAtOnce` at a time; the objects come back in that order. Asking stops once
//! `give_up` holds: a slot not asked is marked so, and so is a slot answered with nothing
//! once `give_up` held (its request went unanswered). `beside` runs on the calling thread while
//! the first of them go out.
struct ProbeHits {
  std::vector<objc::ObjectRef> objects;
  // Bytes rather than `std::vector<bool>`: several threads write neighbouring slots at once, and
  // packed bits would share a memory location and race.
  std::vector<char> asked;
  std::vector<char> unanswered;
};

ProbeHits hit_test_probe_points(const objc::ObjectRef& translator, const std::vector<objc::Point>& points,
                                std::string_view token, const std::function<bool()>& give_up,
                                const std::function<void()>& beside) {
  // Slots run through the displays of one point before moving to the next point. With two
  // displays, slot 5 is point 5 / 2 = 2 on display 5 % 2 = 1. The caller decodes slots with the
  // same arithmetic, so both must change together.
  const std::size_t displays = std::size(kZRPAXDisplayIDs), count = points.size() * displays;
  ProbeHits hits{std::vector<objc::ObjectRef>(count), std::vector<char>(count, 0), std::vector<char>(count, 0)};
  // Hands each slot number to exactly one thread, which is why the result vectors need no lock.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex give_up_mutex;
  auto ask = [&] {
    for (;;) {
      const std::size_t at = next.fetch_add(1);
      // Numbers drawn after the stop are dropped without being asked, so their `asked` mark stays
      // 0.
      if (at >= count || stopped.load()) return;
      if (give_up) {
        // `give_up` is called from several threads, and the lock keeps those calls from
        // overlapping; the callback need not be thread-safe among these workers.
        std::lock_guard lock(give_up_mutex);
        if (give_up()) {
          stopped = true;
          return;
        }
      }
      // Sent outside the lock. Holding it here would let only one request be in flight at a time.
      hits.objects[at] = object_at_point(translator, points[at / displays], kZRPAXDisplayIDs[at % displays], token);
      hits.asked[at] = true;
      // A null answer may mean that nothing is there or that the request was given up. If
      // `give_up` holds by now, the slot counts as unanswered.
      if (!hits.objects[at] && give_up) {
        std::lock_guard lock(give_up_mutex);
        hits.unanswered[at] = give_up();
      }
    }
  };
  // Declared after everything `ask` refers to. If `beside` or `ask` throws, the futures are
  // destroyed first and wait for their threads while those locals still exist.
  std::vector<std::future<void>> helpers;
  // Counts from 1 because the calling thread is the remaining worker: three helpers for four
  // requests at once, and fewer when there are fewer slots.
  for (std::size_t i = 1; i < std::min(kHitTestsAtOnce, count); ++i) helpers.push_back(std::async(std::launch::async, ask));
  beside();
  ask();
  // Waits for the helpers, so the vectors are complete before they are returned, and rethrows here
  // what a helper threw.
  for (auto& helper : helpers) helper.get();
  return hits;
}

// 0 stands for "no process": a missing key, a string or a fractional number all give it, and
// callers test for values below 1.
std::int64_t node_pid(const AXNode& node) {
  auto it = node.find("pid");
  return it != node.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string node_role(const AXNode& node) {
  auto it = node.find("role");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

//! Children of `node` that are objects, when "children" is an array.
template <class Node, class F>
void for_each_object_child(Node& node, F&& f) {
  // `Node` may be const or not. The children are passed by reference, so a callback on a mutable
  // node edits the tree in place.
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return;
  for (auto& child : *it) {
    if (child.is_object()) f(child);
  }
}

// The smallest rectangle around both. {0, 0, 10, 10} and {5, 5, 20, 10} reach to x = 25 and y =
// 15, giving {0, 0, 25, 15}.
objc::Rect rect_union(const objc::Rect& a, const objc::Rect& b) {
  const double x0 = std::min(a.origin.x, b.origin.x), y0 = std::min(a.origin.y, b.origin.y);
  const double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// Edges count as inside, so a point on the border between two touching rectangles lies in both.
bool rect_contains(const objc::Rect& r, const objc::Point& p) {
  return p.x >= r.origin.x && p.x <= r.origin.x + r.size.width && p.y >= r.origin.y &&
         p.y <= r.origin.y + r.size.height;
}

// Returns the slot itself, not a copy of the pointer. Read or replace it only while holding
// `process_table_mutex()`.
std::shared_ptr<ZRPAXProcessTable>& process_table_slot() {
  static std::shared_ptr<ZRPAXProcessTable> table = std::make_shared<ZRPAXHostProcessTable>();
  return table;
}
std::mutex& process_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a shared copy, so a caller's table stays alive even if the slot is replaced right
// after the lock is released.
std::shared_ptr<ZRPAXProcessTable> current_process_table() {
  std::lock_guard lock(process_table_mutex());
  return process_table_slot();
}

}  // namespace

// ---- candidates -------------------------------------------------------------------------------

std::int64_t ZRPAXRootRecoveryCandidateKey(const Candidate& candidate) {
  // A known process is its own key, which lets recovery look candidates up directly by the pid of
  // a hit.
  if (candidate.pid > 0) return candidate.pid;
  // Candidates without a process stay apart: keyed by their translation's identity.
  const auto identity = reinterpret_cast<std::uintptr_t>(candidate.translation.get());
  // The mask keeps 62 bits, and the final -1 makes the result negative even for a null translation
  // (key -1), so it can never equal a pid. Address 0x1000 gives -4097.
  return -static_cast<std::int64_t>(identity & 0x3fffffffffffffffULL) - 1;
}

// Measures one translation: its process, frame area, number of children and path. The token is set
// before the platform element is made, and the frame and children are then read from that element.
// None without a translation or an element.
std::optional<Candidate> ZRPAXRootRecoveryCandidateFromTranslation(const objc::ObjectRef& translator,
                                                                   const objc::ObjectRef& translation,
                                                                   std::int64_t display, std::string_view token) {
  if (!translation) return std::nullopt;
  ZRPAXSetBridgeDelegateTokenOnTranslation(translation, token);
  auto element = ZRPAXMacPlatformElementFromTranslation(translator, translation);
  if (!element) return std::nullopt;
  Candidate c;
  c.translation = translation;
  c.displayID = display;
  c.pid = ZRPAXTranslationPID(translation);
  const objc::Rect frame = ZRPAXFrame(element);
  // An unusable frame leaves the area at its initial value instead of storing a product of
  // negative or non-finite sides.
  if (ZRPAXRectIsUsable(frame)) c.area = frame.size.width * frame.size.height;
  if (auto children = ZRPAXObject(element, "accessibilityChildren")) {
    if (const auto* array = children->get<objc::Array>()) c.childCount = static_cast<std::int64_t>(array->size());
  }
  c.processPath = ZRPAXProcessPathForPID(c.pid);
  // Lower-cased, so "/Foo.app/PlugIns/Bar.appex/Bar" matches both tests. The slash after ".appex"
  // demands something inside the bundle; a path merely ending in ".appex" does not match that
  // test.
  const std::string path = lower(c.processPath);
  c.isExtension = path.find(".appex/") != std::string::npos || path.find("/plugins/") != std::string::npos;
  return c;
}

// Gets the application's translation for `pid` in two ways: a translator request first, then the
// direct lookup by pid. Any failure in the first way leaves `translation` null and so leads to the
// second. If both fail, the result is none.
std::optional<Candidate> ZRPAXRootRecoveryCandidate(const objc::ObjectRef& translator, std::int64_t pid,
                                                    std::int64_t display, std::string_view token) {
  if (pid < 1) return std::nullopt;
  objc::ObjectRef translation;
  auto request_class = objc::class_registry().lookup("AXPTranslatorRequest");
  auto translation_class = objc::class_registry().lookup("AXPTranslationObject");
  // Both classes and the selector are looked up at run time, since any of them may be absent from
  // the loaded framework.
  if (request_class && translation_class && translator && translator->responds_to("sendTranslatorRequest:")) {
    auto object = translation_class->alloc();
    guarded_send(object, "setPid:", {objc::Value(pid)});
    ZRPAXSetBridgeDelegateTokenOnTranslation(object, token);
    auto request = request_class->alloc();
    guarded_send(request, "setRequestType:", {objc::Value(std::int64_t{1})});
    guarded_send(request, "setParameters:", {objc::Value(objc::Dictionary{{"pid", objc::Value(pid)}})});
    guarded_send(request, "setTranslation:", {objc::Value(object)});
    auto response = guarded_send(translator, "sendTranslatorRequest:", {objc::Value(request)});
    if (response && response->object()) {
      auto found = guarded_send(response->object(), "translationResponse");
      if (found && found->object()) {
        translation = found->object();
        // The reply may hold a different object from the one sent, so it needs the token as well.
        ZRPAXSetBridgeDelegateTokenOnTranslation(translation, token);
      }
    }
  }
  if (!translation) {
    auto found = guarded_send(translator, "translationApplicationObjectForPid:", {objc::Value(pid)});
    if (found) translation = found->object();
  }
  return ZRPAXRootRecoveryCandidateFromTranslation(translator, translation, display, token);
}

// Keeps one candidate per key, the better of the stored and the new one; on a tie the stored one
// stays. Returns the entry that remains, which need not be the one passed in.
Candidate& ZRPAXStoreRootRecoveryCandidate(ZRPAXRootRecoveryCandidates& candidates, Candidate candidate) {
  const auto key = ZRPAXRootRecoveryCandidateKey(candidate);
  // Passed as an lvalue, so `candidate` is still intact for the comparison and the move on the
  // next line.
  auto [it, inserted] = candidates.try_emplace(key, candidate);
  if (!inserted && ZRPAXRootRecoveryCandidateIsBetter(&candidate, &it->second)) it->second = std::move(candidate);
  return it->second;
}

// Compares by rank: ordinary processes before extensions, then larger area, more hits, more
// children, and last the lower pid. A null `a` never wins, and a null `b` loses to any other.
bool ZRPAXRootRecoveryCandidateIsBetter(const Candidate* a, const Candidate* b) {
  if (!a) return false;
  if (!b) return true;
  if (a->isExtension != b->isExtension) return !a->isExtension;
  // Differences up to 1 count as equal. Areas 100, 100.8 and 101.6 tie pairwise as neighbours, yet
  // the third beats the first.
  if (a->area - b->area > 1) return true;
  if (b->area - a->area > 1) return false;
  if (a->hitCount != b->hitCount) return a->hitCount > b->hitCount;
  if (a->childCount != b->childCount) return a->childCount > b->childCount;
  // With both pids positive, or neither, the lower one wins; otherwise the candidate with a real
  // process does.
  const bool a_positive = a->pid > 0, b_positive = b->pid > 0;
  if (a_positive == b_positive) return a->pid < b->pid;
  return a_positive;
}

std::vector<Candidate> ZRPAXSortedRootRecoveryCandidates(const ZRPAXRootRecoveryCandidates& candidates) {
  // Insertion sort: the area rule tolerates differences up to 1, so "better" is not transitive,
  // which the library sorts do not allow. There are only a handful of candidates.
  std::vector<Candidate> sorted;
  for (const auto& [key, candidate] : candidates) {
    // Moves forward from the back past the entries the new one beats and stops at the first it
    // does not. Ties therefore keep the map's key order.
    auto at = sorted.end();
    while (at != sorted.begin() && ZRPAXRootRecoveryCandidateIsBetter(&candidate, &*(at - 1))) --at;
    sorted.insert(at, candidate);
  }
  return sorted;
}

// Fifteen points, row by row: (80, 120), (220, 120), (360, 120), then (80, 280). The order
// matters, because recovery takes the answers in it and may stop partway.
std::vector<objc::Point> ZRPAXRootRecoveryHitTestPoints() {
  std::vector<objc::Point> points;
  for (double y : {120.0, 280.0, 480.0, 700.0, 840.0})
    for (double x : {80.0, 220.0, 360.0}) points.push_back({x, y});
  return points;
}

std::future<std::int64_t> ZRPAXStartForegroundProbe(std::string_view udid) {
  // The thread owns a copy of the id, since the caller's view may be gone before the probe ends.
  // Dropping the returned future unread blocks until the probe finishes.
  return std::async(std::launch::async, [id = std::string(udid)] { return ZRPAXForegroundUIKitApplicationPID(id); });
}

// Returns the candidates best first, or an empty list when no source yields one. `foreground` may
// be a probe already started by the caller; an invalid future makes one start here. `meanwhile`
// receives the first lookup's candidate on the calling thread while helper threads are hit
// testing, so time spent in it overlaps with theirs.
std::vector<Candidate> ZRPAXRecoverRoots(const objc::ObjectRef& translator, std::string_view token,
                                         std::string_view udid,
                                         const std::optional<std::pair<objc::ObjectRef, std::int64_t>>& first,
                                         std::future<std::int64_t> foreground, const std::function<bool()>& give_up,
                                         const std::function<void(const Candidate&)>& meanwhile) {
  ZRPAXRootRecoveryCandidates candidates;
  // The launchd probe runs its tools while the hit tests go on; its candidate joins afterwards
  // exactly as if it had been stored before them.
  if (!foreground.valid()) foreground = ZRPAXStartForegroundProbe(udid);
  // Processes whose candidate was built from a hit. The foreground candidate replaces these
  // without a comparison.
  std::set<std::int64_t> made_by_hits;
  // Hits on processes whose lookup failed, kept so that the foreground candidate can still claim
  // them.
  std::map<std::int64_t, std::int64_t> hits_without_candidate;
  // The hit tests go out side by side, beside the first lookup's candidate (stored first, as
  // it was made first); their answers are taken in probe order, as if asked one after another.
  // Taking stops at the first slot left unanswered. A candidate's own lookup is a request too:
  // when `give_up` came to hold across it, the slots after it are not taken.
  const auto points = ZRPAXRootRecoveryHitTestPoints();
  // The callback runs on this thread, and the helpers never touch `candidates`, so the map needs
  // no lock.
  const auto hits = hit_test_probe_points(translator, points, token, give_up, [&] {
    if (!first) return;
    if (auto c = ZRPAXRootRecoveryCandidateFromTranslation(translator, first->first, first->second, token)) {
      const auto& stored = ZRPAXStoreRootRecoveryCandidate(candidates, std::move(*c));
      ZRPAXDebugLog("root recovery frontmost candidate={}", describe(stored));
      if (meanwhile) meanwhile(stored);
    }
  });
  bool stop = false;
  for (std::size_t slot = 0; slot < hits.objects.size() && !stop; ++slot) {
    // Later slots may well hold answers from other threads. They are dropped all the same, to give
    // the result that asking one by one would have given.
    if (!hits.asked[slot] || hits.unanswered[slot]) break;
    const auto& point = points[slot / std::size(kZRPAXDisplayIDs)];
    const std::int64_t display = kZRPAXDisplayIDs[slot % std::size(kZRPAXDisplayIDs)];
    const auto& hit = hits.objects[slot];
    // Tested here so that descriptions are not built for each slot when logging is off.
    if (ZRPAXDebugEnabled()) {
      ZRPAXDebugLog("root recovery hit-test point={{{}, {}}} display={} result={}", point.x, point.y, display,
                    hit ? hit->description() : std::string("(null)"));
    }
    const std::int64_t pid = ZRPAXTranslationPID(hit);
    if (pid < 1) continue;
    auto it = candidates.find(pid);
    if (it == candidates.end()) {
      // Only a change from false to true during the lookup stops the loop. If `give_up` held
      // before it, the remaining slots, already answered, are still taken. The hit at hand is
      // counted in either case.
      const bool held = give_up && give_up();
      auto c = ZRPAXRootRecoveryCandidate(translator, pid, display, token);
      stop = !held && give_up && give_up();
      if (!c) {
        // Nothing is stored for this pid, so a later hit on it tries the lookup again.
        ++hits_without_candidate[pid];
        continue;
      }
      ZRPAXDebugLog("root recovery pid={} candidate={}", pid, describe(*c));
      // Stored under the pid of the hit, so the next hit on the same process finds it without
      // another lookup.
      it = candidates.emplace(pid, std::move(*c)).first;
      made_by_hits.insert(pid);
    }
    it->second.hitCount += 1;
  }
  // Waits for the launchd probe to end; a future can be read only once.
  const std::int64_t foreground_pid = foreground.get();
  if (foreground_pid > 0) {
    if (auto c = ZRPAXRootRecoveryCandidate(translator, foreground_pid, 0, token)) {
      const auto key = ZRPAXRootRecoveryCandidateKey(*c);
      auto it = candidates.find(key);
      if (it == candidates.end()) {
        if (auto missed = hits_without_candidate.find(key); missed != hits_without_candidate.end())
          c->hitCount = missed->second;
        it = candidates.emplace(key, std::move(*c)).first;
      } else {
        // Stored first, it would have taken the hits; against the frontmost candidate it is
        // weighed as both were before any hit.
        Candidate earlier = it->second;
        // The hits are set aside for the comparison only. An entry with 7 hits would otherwise
        // beat a foreground candidate of equal area before their child counts were compared.
        earlier.hitCount = 0;
        if (made_by_hits.count(key) || ZRPAXRootRecoveryCandidateIsBetter(&*c, &earlier)) {
          // The replacement takes over the hits already counted, because they belong to the
          // process and not to the way it was found.
          c->hitCount = it->second.hitCount;
          it->second = std::move(*c);
        }
      }
      ZRPAXDebugLog("root recovery foreground pid={} candidate={}", foreground_pid, describe(it->second));
    }
  }
  auto sorted = ZRPAXSortedRootRecoveryCandidates(candidates);
  if (!sorted.empty()) {
    const auto& best = sorted.front();
    ZRPAXDebugLog("root recovery selected primary pid={} area={} children={} hits={} extension={} path={} roots={}",
                  best.pid, best.area, best.childCount, best.hitCount, best.isExtension ? 1 : 0, best.processPath,
                  sorted.size());
  }
  return sorted;
}

// ---- the foreground UIKit application ---------------------------------------------------------

std::optional<std::string> ZRPAXLaunchctlValue(std::string_view text, std::string_view key) {
  // The key must open the trimmed line: with key "pid", "  pid = 812" gives "812", while "last pid
  // = 3" is passed over. The first matching line decides, whatever its indentation.
  const std::string prefix = std::string(key) + " = ";
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Trimming also removes the blank after a bare "pid =", so a key without a value does not
    // match the prefix and the search goes on.
    line = text::trim(line);
    if (!line.starts_with(prefix)) continue;
    auto rest = text::trim(line.substr(prefix.size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

namespace {

// One running service from the listing. `score` is 2 for a focal UI role, 1 for another UI role
// and 0 for the rest.
struct ForegroundEntry {
  std::int64_t pid = 0;
  int score = 0;
  std::int64_t active_count = 0;
  std::string service;
};

// Splits at runs of blanks, so padded columns give no empty words. The words point into `line`.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !text::is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Missing and unreadable numbers both become 0, which the caller takes as "no pid given" or as no
// activity.
std::int64_t integer_value(const std::optional<std::string>& text) {
  if (!text) return 0;
  return env::parse_leading_integer(*text).value_or(0);
}

// `simctl spawn` runs launchctl inside the simulator, so the answer describes the device's
// services and not the host's. An ok result can still carry a non-zero exit status, which callers
// check separately.
error::Result<process::ZRPProcessResult, NativeError> run_launchctl(std::string_view udid, std::string target,
                                                                    double limit_seconds) {
  return process::ZRPProcessRunner::run(platform::host_path(kXcrunPath).string(),
                                        {"simctl", "spawn", std::string(udid), "launchctl", "print", std::move(target)},
                                        std::nullopt, limit_seconds, 15);
}

}  // namespace

std::int64_t ZRPAXForegroundUIKitApplicationPID(std::string_view udid) {
  return ZRPAXForegroundUIKitApplicationPID(udid, kListingLimit, kServiceQueriesBudget);
}

// Lists the user's services, queries each running UIKit application among them, and returns the
// pid of the best. 0 means the listing failed or no service qualified. When the budget runs out,
// the best entry found so far is returned.
std::int64_t ZRPAXForegroundUIKitApplicationPID(std::string_view udid, std::chrono::milliseconds listing_limit,
                                                std::chrono::milliseconds queries_budget) {
  auto listing = run_launchctl(udid, "user/501", std::chrono::duration<double>(listing_limit).count());
  if (!listing.ok() || listing->terminationStatus() != 0) {
    ZRPAXDebugLog("foreground UIKit application listing failed: {}",
                  listing.ok() ? listing->stderrString() : listing.error().localized_description());
    return 0;
  }
  // Taken after the listing, so a slow listing does not use up the time for the queries.
  const auto deadline = Clock::now() + queries_budget;
  std::optional<ForegroundEntry> best;
  std::string_view rest = listing->stdoutString();
  while (!rest.empty() && Clock::now() < deadline) {
    auto end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find("UIKitApplication:") == std::string_view::npos) continue;
    auto words = words_of(line);
    // Accepts rows such as "812 - UIKitApplication:com.example.app". Other lines that merely
    // mention the prefix are skipped without a query.
    if (words.size() < 3 || words[1] != "-" || !words[2].starts_with("UIKitApplication:")) continue;
    const std::int64_t listed = env::parse_leading_integer(words[0]).value_or(0);
    if (listed < 1) continue;
    const std::string service(words[2]);

    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    // The remaining time may be tiny or already negative here: 0.02 s left becomes a limit of 0.1
    // s.
    auto details = run_launchctl(udid, "user/501/" + service, std::max(left, kServiceQueryFloorSeconds));
    if (!details.ok() || details->terminationStatus() != 0) continue;
    const std::string& text = details->stdoutString();
    // Only a stated state other than "running" excludes the service; output without a state line
    // passes.
    if (auto state = ZRPAXLaunchctlValue(text, "state"); state && *state != "running") continue;
    std::int64_t pid = integer_value(ZRPAXLaunchctlValue(text, "pid"));
    // The listing's own pid stands in when the details name none.
    if (pid == 0) pid = listed;
    if (pid < 1) continue;
    const std::string role = ZRPAXLaunchctlValue(text, "spawn role").value_or("");
    // "ui focal" contains "ui", so it must be tested first or focal services would score 1.
    const int score = role.find("ui focal") != std::string::npos ? 2 : role.find("ui") != std::string::npos ? 1 : 0;
    ForegroundEntry entry{pid, score, integer_value(ZRPAXLaunchctlValue(text, "active count")), service};
    // Score decides, then active count, then the lower pid. Of two entries with score 1, pid 900
    // with active count 3 beats pid 400 with 2.
    if (!best || entry.score > best->score || (entry.score == best->score && entry.active_count > best->active_count) ||
        (entry.score == best->score && entry.active_count == best->active_count && entry.pid < best->pid)) {
      best = entry;
    }
    // A focal ordinary app ends the scan; a focal view service, widget renderer or extension
    // may cover a real app and does not.
    if (score == 2 && (service.empty() || (service.find("ViewService") == std::string::npos &&
                                           service.find("WidgetRenderer") == std::string::npos &&
                                           service.find(".appex") == std::string::npos))) {
      break;
    }
  }
  if (best) {
    ZRPAXDebugLog("foreground UIKit application candidate={{pid = {}; score = {}; activeCount = {}; service = {}}}",
                  best->pid, best->score, best->active_count, best->service);
  } else {
    ZRPAXDebugLog("foreground UIKit application candidate=(null)");
  }
  return best ? best->pid : 0;
}

// ---- the process table ------------------------------------------------------------------------

std::string ZRPAXHostProcessTable::executable_path(std::int64_t pid) { return platform::process_path(pid); }

std::string ZRPAXHostProcessTable::process_name(std::int64_t pid) { return platform::process_name(pid); }

std::shared_ptr<ZRPAXProcessTable> ZRPAXProcesses() { return current_process_table(); }

// Replaces the table for the whole process, all threads included, until destruction. The table
// must not be null, since readers use it unchecked, and nested scopes must end in reverse order to
// restore the right one.
ScopedProcessTable::ScopedProcessTable(std::shared_ptr<ZRPAXProcessTable> table) {
  std::lock_guard lock(process_table_mutex());
  saved_ = std::exchange(process_table_slot(), std::move(table));
}

ScopedProcessTable::~ScopedProcessTable() {
  std::lock_guard lock(process_table_mutex());
  process_table_slot() = std::move(saved_);
}

std::string ZRPAXProcessPathForPID(std::int64_t pid) {
  if (pid <= 0) return {};
  // Asks the table current at this moment, so a `ScopedProcessTable` also governs candidates and
  // renderer checks.
  std::string path = ZRPAXProcesses()->executable_path(pid);
  if (path.size() > platform::kMaxProcessPath) path.resize(platform::kMaxProcessPath);
  return path;
}

// ---- widget-renderer repairs ------------------------------------------------------------------

bool ZRPAXPIDLooksLikeWidgetRenderer(std::int64_t pid) {
  if (pid <= 0) return false;
  // Copied into a string because the component points into a temporary path that dies at the end
  // of this statement.
  std::string name(last_component(ZRPAXProcessPathForPID(pid)));
  // The process name serves only when the path gives nothing.
  if (name.empty()) name = ZRPAXProcesses()->process_name(pid);
  return name.find("WidgetRenderer") != std::string::npos;
}

bool ZRPAXSerializedRootLooksLikeWidgetRenderer(const AXNode& root, const Candidate& candidate) {
  // Any extension counts as a renderer here, whatever its name.
  if (candidate.isExtension) return true;
  if (ZRPAXSerializedNodeText(root).find("WidgetRenderer") != std::string::npos) return true;
  const std::int64_t pid = node_pid(root);
  std::string path = candidate.processPath;
  // Without a recorded path, the pid in the node is the only lead. It may differ from the
  // candidate's pid, which is also why the last line checks it after the path has failed.
  if (path.empty()) {
    if (ZRPAXPIDLooksLikeWidgetRenderer(pid)) return true;
    path = ZRPAXProcessPathForPID(pid);
  }
  if (last_component(path).find("WidgetRenderer") != std::string_view::npos) return true;
  return ZRPAXPIDLooksLikeWidgetRenderer(pid);
}

// Appends to `anchors`, so several roots can feed one list. Parents come before their children. An
// application node gives no anchor itself, but its subtree is still searched.
void ZRPAXCollectSerializedFrameAnchors(const AXNode& node, std::vector<ZRPAXFrameAnchor>& anchors) {
  if (!node.is_object()) return;
  if (node_role(node) != "AXApplication") {
    auto text = ZRPAXSerializedNodeText(node);
    auto frame = ZRPAXSerializedNodeFrame(node);
    if (!text.empty() && frame) anchors.push_back({std::move(text), *frame});
  }
  for_each_object_child(node, [&](const AXNode& child) { ZRPAXCollectSerializedFrameAnchors(child, anchors); });
}

// Moves and scales the subtree so that `source` lands exactly on `target`. From {0, 0, 100, 50} to
// {20, 200, 200, 100} both factors are 2, and a node at {10, 10, 30, 20} goes to {40, 220, 60,
// 40}. Running it twice would shift the nodes twice. Nodes without a usable frame stay as they
// are, but their children are still mapped.
void ZRPAXMapSerializedNodeFramesFromLocalToScreen(AXNode& node, const objc::Rect& source, const objc::Rect& target) {
  if (!node.is_object()) return;
  auto frame = ZRPAXSerializedNodeFrame(node);
  // Usable rectangles have sides above 0, which keeps the divisions below from dividing by zero.
  if (frame && ZRPAXRectIsUsable(source) && ZRPAXRectIsUsable(target)) {
    const double sx = target.size.width / source.size.width, sy = target.size.height / source.size.height;
    ZRPAXSetSerializedNodeFrame(node, {{(frame->origin.x - source.origin.x) * sx + target.origin.x,
                                        (frame->origin.y - source.origin.y) * sy + target.origin.y},
                                       {frame->size.width * sx, frame->size.height * sy}});
  }
  for_each_object_child(node, [&](AXNode& child) { ZRPAXMapSerializedNodeFramesFromLocalToScreen(child, source, target); });
}

// Compares sizes only, not positions: 0 for equal sizes, growing with the ratio. Logarithms make
// half and double cost the same 0.69, so 200x100 against 100x100 scores 0.69.
double ZRPAXFrameSizeScore(const objc::Rect& anchor, const objc::Rect& frame) {
  const double rw = anchor.size.width / frame.size.width, rh = anchor.size.height / frame.size.height;
  // A zero side or a non-finite number gives the worst score, which no limit accepts.
  if (!std::isfinite(rw) || !std::isfinite(rh) || rw <= 0 || rh <= 0) return std::numeric_limits<double>::max();
  return std::fabs(std::log(rw)) + std::fabs(std::log(rh));
}

void ZRPAXApplyWebContentLabel(ZRPAXKeptRoot& root) {
  const std::string& path = root.candidate.processPath;
  if (path.find("WebContentExtension.appex") == std::string::npos &&
      last_component(path) != "com.apple.WebKit.WebContent") {
    return;
  }
  auto label = root.node.find("AXLabel");
  // Missing, null and whitespace-only labels are filled in; a label of another type, such as a
  // number, is kept.
  const bool blank = label == root.node.end() || label->is_null() ||
                     (label->is_string() && text::trim(label->get_ref<const std::string&>()).empty());
  if (blank) root.node["AXLabel"] = "WebKit WebContent";
}

// Repairs renderer roots in place. Each child is matched by label and size with a node of a
// non-renderer root and mapped onto it, then the root's frame is redrawn around its children.
// Without renderers or anchors nothing changes.
void ZRPAXNormalizeWidgetRendererChildren(std::vector<ZRPAXKeptRoot>& roots) {
  // Decided for all roots before any is edited, because the anchors may come only from the others,
  // wherever they stand in the list.
  std::vector<char> renderer(roots.size(), 0);
  bool any_renderer = false;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    renderer[r] = roots[r].node.is_object() && ZRPAXSerializedRootLooksLikeWidgetRenderer(roots[r].node, roots[r].candidate);
    any_renderer = any_renderer || renderer[r];
  }
  // Anchors serve only the renderer roots.
  if (!any_renderer) return;
  std::vector<ZRPAXFrameAnchor> anchors;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (roots[r].node.is_object() && !renderer[r]) ZRPAXCollectSerializedFrameAnchors(roots[r].node, anchors);
  }
  if (anchors.empty()) return;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    auto& root = roots[r];
    if (!renderer[r]) continue;
    auto children = root.node.find("children");
    if (children == root.node.end() || !children->is_array() || children->empty()) continue;
    // An anchor serves one child per renderer root, so two children both labelled "Weather" take
    // two different anchors. The set starts afresh for the next root.
    std::set<std::size_t> used;
    bool matched = false;
    for (auto& child : *children) {
      if (!child.is_object()) continue;
      const std::string text = ZRPAXSerializedNodeText(child);
      auto frame = ZRPAXSerializedNodeFrame(child);
      if (text.empty() || !frame) continue;
      std::optional<std::size_t> best;
      double best_score = std::numeric_limits<double>::max();
      for (std::size_t i = 0; i < anchors.size(); ++i) {
        if (used.count(i) || anchors[i].label != text) continue;
        const double score = ZRPAXFrameSizeScore(anchors[i].frame, *frame);
        // The strict comparison keeps the earliest anchor on a tie.
        if (!best || score < best_score) {
          best = i;
          best_score = score;
        }
      }
      // A rejected anchor is not marked used, so a later child of the same label may still take
      // it.
      if (!best || best_score >= kAnchorMatchLimit) continue;
      used.insert(*best);
      // `frame` is a copy, so rewriting the child does not disturb the source. The child lands on
      // its anchor and its descendants keep their places within it.
      ZRPAXMapSerializedNodeFramesFromLocalToScreen(child, *frame, anchors[*best].frame);
      ZRPAXDebugLog("normalized widget renderer child {} from {} to {}", text, describe(*frame),
                    describe(anchors[*best].frame));
      matched = true;
    }
    if (!matched) continue;
    // Computed after the mapping and over all children with a usable frame, matched or not.
    std::optional<objc::Rect> bounds;
    for_each_object_child(root.node, [&](const AXNode& child) {
      if (auto frame = ZRPAXSerializedNodeFrame(child)) bounds = bounds ? rect_union(*bounds, *frame) : *frame;
    });
    if (bounds && ZRPAXRectIsUsable(*bounds)) {
      ZRPAXSetSerializedNodeFrame(root.node, *bounds);
      ZRPAXDebugLog("normalized widget renderer root {} to {}", ZRPAXSerializedNodeText(root.node), describe(*bounds));
    }
  }
}

// Repairs the renderer roots of a lookup at one point. It gathers anchors from other applications'
// trees, picks the one under `point`, finds the frame in the renderer's tree that corresponds to
// it, and maps the whole root by that one pair. A root that misses any of these steps is left
// unchanged.
void ZRPAXNormalizeWidgetRendererPointRoots(std::vector<ZRPAXKeptRoot>& roots, const objc::ObjectRef& translator,
                                            std::string_view token, std::string_view udid, const objc::Point& point) {
  for (auto& root : roots) {
    if (!root.node.is_object()) continue;
    std::int64_t app_pid = root.candidate.pid;
    if (app_pid < 1) app_pid = node_pid(root.node);
    if (app_pid < 1 || !ZRPAXSerializedRootLooksLikeWidgetRenderer(root.node, root.candidate)) continue;
    const std::int64_t display = root.candidate.displayID;

    ZRPAXRootRecoveryCandidates others;
    const std::int64_t foreground = ZRPAXForegroundUIKitApplicationPID(udid);
    // If the renderer is itself in front, it offers no screen frames to compare with, and the hit
    // tests below look for other processes.
    if (foreground > 0 && foreground != app_pid) {
      if (auto c = ZRPAXRootRecoveryCandidate(translator, foreground, display, token))
        ZRPAXStoreRootRecoveryCandidate(others, std::move(*c));
    }
    if (others.empty()) {
      // Asked one after another with no early stop. A process already stored is skipped, which
      // saves repeating its lookup.
      for (const auto& probe : ZRPAXRootRecoveryHitTestPoints()) {
        for (std::int64_t probe_display : kZRPAXDisplayIDs) {
          const std::int64_t pid = ZRPAXTranslationPID(object_at_point(translator, probe, probe_display, token));
          if (pid < 1 || pid == app_pid || others.count(pid)) continue;
          if (auto c = ZRPAXRootRecoveryCandidate(translator, pid, probe_display, token))
            ZRPAXStoreRootRecoveryCandidate(others, std::move(*c));
        }
      }
    }
    std::vector<ZRPAXFrameAnchor> anchors;
    for (auto& other : ZRPAXSortedRootRecoveryCandidates(others)) {
      auto tree = ZRPAXSerializeTranslationRoot(translator, other.translation, token, 4);
      // Another renderer's tree may be in local coordinates too, so its nodes cannot serve as
      // anchors.
      if (tree && !ZRPAXSerializedRootLooksLikeWidgetRenderer(*tree, other))
        ZRPAXCollectSerializedFrameAnchors(*tree, anchors);
    }
    // Ends as the smallest anchor that contains the point. On equal areas the first stays, which
    // comes from the better-ranked candidate. It points into `anchors`, so the list must not grow
    // from here on.
    const ZRPAXFrameAnchor* anchor = nullptr;
    for (const auto& a : anchors) {
      if (!rect_contains(a.frame, point)) continue;
      if (!anchor || a.frame.size.width * a.frame.size.height < anchor->frame.size.width * anchor->frame.size.height)
        anchor = &a;
    }
    if (!anchor) continue;

    // A fresh, shallow reading of the renderer's application, preferred because the root at hand
    // may be only the element under the point. It is declared out here because `app_tree` may
    // refer to it.
    std::optional<AXNode> own;
    if (auto c = ZRPAXRootRecoveryCandidate(translator, app_pid, display, token))
      own = ZRPAXSerializeTranslationRoot(translator, c->translation, token, 2);
    const AXNode& app_tree = own ? *own : root.node;

    // Holds a copy of the chosen frame. `app_tree` may be `root.node` itself, whose frames the
    // mapping rewrites.
    std::optional<objc::Rect> local;
    auto children = app_tree.find("children");
    if (children != app_tree.end() && children->is_array()) {
      if (!anchor->label.empty()) {
        for (const auto& child : *children) {
          if (!child.is_object()) continue;
          auto frame = ZRPAXSerializedNodeFrame(child);
          if (frame && ZRPAXSerializedNodeText(child) == anchor->label) {
            local = frame;
            break;
          }
        }
      }
      // With no child of the same label, the child closest in size is taken, with no upper limit
      // on the score, unlike the match in `ZRPAXNormalizeWidgetRendererChildren`.
      if (!local) {
        double best_score = std::numeric_limits<double>::max();
        for (const auto& child : *children) {
          if (!child.is_object()) continue;
          auto frame = ZRPAXSerializedNodeFrame(child);
          if (!frame) continue;
          const double score = ZRPAXFrameSizeScore(anchor->frame, *frame);
          if (!local || score < best_score) {
            local = frame;
            best_score = score;
          }
        }
      }
    }
    // Last resort: the whole tree's own frame is laid onto the anchor.
    if (!local) local = ZRPAXSerializedNodeFrame(app_tree);
    if (!local) continue;
    ZRPAXMapSerializedNodeFramesFromLocalToScreen(root.node, *local, anchor->frame);
    ZRPAXDebugLog("normalized widget point root {} using anchor {} source={} target={}",
                  ZRPAXSerializedNodeText(root.node), anchor->label, describe(*local), describe(anchor->frame));
  }
}

}  // namespace kelmora::native::accessibility
