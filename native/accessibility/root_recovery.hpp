#pragma once
// Which application roots could be showing on a simulator, ranked (the translator's own answer,
// the foreground UIKit application its launchd reports, and the apps hit at a grid of probe
// points), and the repairs of roots that come from widget renderers, whose elements report
// frames in their own local space.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/accessibility/ax_serialization.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::native::accessibility {

//! One application root that could be shown.
struct ZRPAXRootCandidate {
  platform::objc::ObjectRef translation;
  std::int64_t displayID = 0;
  //! 0 when the translation does not tell.
  std::int64_t pid = 0;
  //! Width × height of the root element's usable frame, else 0.
  double area = 0;
  std::int64_t childCount = 0;
  std::int64_t hitCount = 0;
  std::string processPath;
  //! The lower-cased path holds ".appex/" or "/plugins/".
  bool isExtension = false;
};

//! Keyed by pid when above 0, else by a negative number from the translation's identity.
using ZRPAXRootRecoveryCandidates = std::map<std::int64_t, ZRPAXRootCandidate>;

std::int64_t ZRPAXRootRecoveryCandidateKey(const ZRPAXRootCandidate& candidate);

//! The candidate of `translation` (the token set on it first); none without a translation or
//! without a platform element.
std::optional<ZRPAXRootCandidate> ZRPAXRootRecoveryCandidateFromTranslation(
    const platform::objc::ObjectRef& translator, const platform::objc::ObjectRef& translation,
    std::int64_t display, std::string_view token);
//! The candidate of the application `pid` (≥ 1), asked through a translator request of type 1,
//! else `translationApplicationObjectForPid:`.
std::optional<ZRPAXRootCandidate> ZRPAXRootRecoveryCandidate(const platform::objc::ObjectRef& translator,
                                                                     std::int64_t pid, std::int64_t display,
                                                                     std::string_view token);
//! Keeps `candidate` unless a better one is stored under its key; returns the one that stays.
ZRPAXRootCandidate& ZRPAXStoreRootRecoveryCandidate(ZRPAXRootRecoveryCandidates& candidates,
                                                            ZRPAXRootCandidate candidate);
//! The ranking: any over none; a non-extension over an extension; an area larger by more than
//! 1; more hits; more children; the lower pid (a positive one over one that is not).
bool ZRPAXRootRecoveryCandidateIsBetter(const ZRPAXRootCandidate* a, const ZRPAXRootCandidate* b);
std::vector<ZRPAXRootCandidate> ZRPAXSortedRootRecoveryCandidates(const ZRPAXRootRecoveryCandidates& candidates);
//! The 15 probe points, x from 80, 220, 360 and y from 120, 280, 480, 700, 840, y first.
std::vector<platform::objc::Point> ZRPAXRootRecoveryHitTestPoints();
//! The display numbers tried, in order.
inline constexpr std::int64_t kZRPAXDisplayIDs[] = {0, 1, 2};

//! The launchd probe (ZRPAXForegroundUIKitApplicationPID) started on a thread of its own, for
//! a caller that knows recovery will run and lets the tools work while it does its own lookups.
std::future<std::int64_t> ZRPAXStartForegroundProbe(std::string_view udid);

//! Every candidate, best first (empty when none was found). `first` is the translation of the
//! bridge's first lookup and its display, when it found one. `foreground` is a probe already
//! started for `udid`; without one, recovery starts it before its hit tests. The hit tests go
//! out a few at a time and stop once `give_up` holds; those answered before count, in probe
//! order. `meanwhile` gets the candidate made from `first`, on the calling thread while the
//! hit tests are still out.
std::vector<ZRPAXRootCandidate> ZRPAXRecoverRoots(
    const platform::objc::ObjectRef& translator, std::string_view token, std::string_view udid,
    const std::optional<std::pair<platform::objc::ObjectRef, std::int64_t>>& first,
    std::future<std::int64_t> foreground = {}, const std::function<bool()>& give_up = {},
    const std::function<void(const ZRPAXRootCandidate&)>& meanwhile = {});

// ---- the foreground UIKit application ---------------------------------------------------------

//! The pid of the foreground UIKit application that the simulator's launchd reports, from
//! `/usr/bin/xcrun simctl spawn <udid> launchctl print user/501` and one details query per
//! listed UIKit application (1 s for the listing, 1 s shared by the queries, each at least
//! 0.1 s); 0 when none is found or the tool fails. Only pids ≥ 1 are taken.
std::int64_t ZRPAXForegroundUIKitApplicationPID(std::string_view udid);
//! The same with other limits for the listing and for the details queries together.
std::int64_t ZRPAXForegroundUIKitApplicationPID(std::string_view udid, std::chrono::milliseconds listing_limit,
                                                std::chrono::milliseconds queries_budget);
//! The rest of the first line that, trimmed, begins with `key` + " = ", trimmed; none when
//! there is no such line or the rest is empty.
std::optional<std::string> ZRPAXLaunchctlValue(std::string_view text, std::string_view key);

// ---- the process table ------------------------------------------------------------------------

class ZRPAXProcessTable {
 public:
  virtual ~ZRPAXProcessTable() = default;
  //! The executable path of `pid` (at most 4096 bytes); empty when unknown.
  virtual std::string executable_path(std::int64_t pid) = 0;
  //! The process name of `pid`; empty when unknown.
  virtual std::string process_name(std::int64_t pid) = 0;
};

//! The platform's process table (platform/process_table.hpp).
class ZRPAXHostProcessTable : public ZRPAXProcessTable {
 public:
  std::string executable_path(std::int64_t pid) override;
  std::string process_name(std::int64_t pid) override;
};

//! The table in use (the host's unless a test put another in place).
std::shared_ptr<ZRPAXProcessTable> ZRPAXProcesses();
//! Puts `table` in place for the life of the guard (tests).
class ScopedProcessTable {
 public:
  explicit ScopedProcessTable(std::shared_ptr<ZRPAXProcessTable> table);
  ~ScopedProcessTable();
  ScopedProcessTable(const ScopedProcessTable&) = delete;
  ScopedProcessTable& operator=(const ScopedProcessTable&) = delete;

 private:
  std::shared_ptr<ZRPAXProcessTable> saved_;
};

//! Empty text for pid ≤ 0 or an unknown process.
std::string ZRPAXProcessPathForPID(std::int64_t pid);

// ---- widget-renderer repairs ------------------------------------------------------------------

//! A serialized root with the candidate it came from.
struct ZRPAXKeptRoot {
  AXNode node;
  ZRPAXRootCandidate candidate;
};

struct ZRPAXFrameAnchor {
  std::string label;
  platform::objc::Rect frame;
};

bool ZRPAXPIDLooksLikeWidgetRenderer(std::int64_t pid);
//! The candidate is an extension, or the root's text, its process path (the root's pid's when
//! the candidate has none) or its pid's process names a widget renderer.
bool ZRPAXSerializedRootLooksLikeWidgetRenderer(const AXNode& root, const ZRPAXRootCandidate& candidate);
void ZRPAXCollectSerializedFrameAnchors(const AXNode& node, std::vector<ZRPAXFrameAnchor>& anchors);
void ZRPAXMapSerializedNodeFramesFromLocalToScreen(AXNode& node, const platform::objc::Rect& source,
                                                   const platform::objc::Rect& target);
//! |ln(anchor width ÷ width)| + |ln(anchor height ÷ height)|; the largest number when a ratio is
//! not finite and positive.
double ZRPAXFrameSizeScore(const platform::objc::Rect& anchor, const platform::objc::Rect& frame);

//! "WebKit WebContent" as the blank label of a web content root.
void ZRPAXApplyWebContentLabel(ZRPAXKeptRoot& root);
//! Children of widget-renderer roots moved onto the labelled elements of ordinary apps.
void ZRPAXNormalizeWidgetRendererChildren(std::vector<ZRPAXKeptRoot>& roots);
//! The roots of a snapshot taken at `point` that come from widget renderers, moved onto the
//! anchor of another app under that point.
void ZRPAXNormalizeWidgetRendererPointRoots(std::vector<ZRPAXKeptRoot>& roots, const platform::objc::ObjectRef& translator,
                                            std::string_view token, std::string_view udid,
                                            const platform::objc::Point& point);

}  // namespace kelmora::native::accessibility
