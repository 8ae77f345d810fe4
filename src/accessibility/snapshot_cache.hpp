#pragma once
// Recently read accessibility snapshots, kept 5 s, and one generation counter per device: a
// snapshot read before the device changed (the generation moved on) is never stored after the
// change. The cache also holds the marker of the warm-up in flight for each device. A copy of
// the cache is a handle on the same maps.
#include <chrono>
#include <cstddef>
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

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::accessibility {

//! The deepest accessibility tree read from an iOS device.
inline constexpr std::size_t kMaxAccessibilityDepth = 80;
//! How long a stored snapshot is served; one exactly this old still is.
inline constexpr std::chrono::seconds kAccessibilitySnapshotLifetime{5};

//! A snapshot as reads hand it around and the cache keeps it: shared and never changed.
using SharedSnapshot = std::shared_ptr<const nlohmann::json>;
//! Called once with a tree read's snapshot (a cache hit costs no copy) or its error.
using TreeDone = std::function<void(error::AppResult<SharedSnapshot>)>;

//! A read's snapshot and whether it came from a failed native read. Such a snapshot is answered
//! like any other but never cached, even when its reason was suppressed.
struct AccessibilityTreeRead {
  SharedSnapshot snapshot;
  bool from_native_failure = false;
};
using NativeTreeDone = std::function<void(AccessibilityTreeRead)>;

struct AccessibilitySnapshotCacheKey {
  std::string udid;
  std::string source;                   //!< "native-ax" or "auto"
  std::optional<std::size_t> max_depth;  //!< capped at 80; none: no depth requested
  bool include_hidden = false;
  bool interactive_only = false;
  bool operator==(const AccessibilitySnapshotCacheKey&) const = default;
};

struct AccessibilitySnapshotCacheKeyHash {
  std::size_t operator()(const AccessibilitySnapshotCacheKey& key) const;
};

//! The key of a cacheable read: source native-ax (any alias or case), or auto (none, or any
//! form of "auto") with interactive-only. None for every other request and for a source that
//! does not parse.
std::optional<AccessibilitySnapshotCacheKey> accessibility_cache_key(std::string_view udid,
                                                                     std::optional<std::string_view> source,
                                                                     std::optional<std::uint64_t> max_depth,
                                                                     bool include_hidden, bool interactive_only);

class AccessibilitySnapshotCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Key = AccessibilitySnapshotCacheKey;

  //! `clock` must be monotonic; it stamps insertions and ages entries.
  explicit AccessibilitySnapshotCache(Clock clock = std::chrono::steady_clock::now);

  //! 0 for a device never invalidated.
  std::uint64_t generation(std::string_view udid) const;
  //! Moves the device's generation on by one (saturating) and drops its snapshots.
  void invalidate(std::string_view udid) const;
  //! Stores the snapshot under `key` when the device's generation still equals `generation`
  //! and the snapshot has no "fallbackReason" member; replaces an entry with an equal key.
  void insert_if_generation(const Key& key, SharedSnapshot snapshot, std::uint64_t generation) const;
  //! The same with a copy of `snapshot`.
  void insert_if_generation(const Key& key, const nlohmann::json& snapshot, std::uint64_t generation) const;

  //! The cached read: drops entries older than 5 s, then among those with the key's device,
  //! source and flags whose depth covers the key's (none covers all; a request without depth
  //! takes only an entry without depth) takes the shallowest, the first met among equals. The
  //! entry's snapshot, or trimmed to the requested depth when the entry was stored with another
  //! depth (each depth is trimmed once per entry). Null on a miss.
  SharedSnapshot lookup(const Key& key) const;
  //! A copy of the last stored fresh snapshot of the device read interactive-only without
  //! hidden elements (any source, any depth); older entries are dropped first.
  std::optional<nlohmann::json> recent_interactive_snapshot(std::string_view udid) const;

  //! Sets the device's warm-up marker to `generation` unless it holds that one or a newer one
  //! already; true when set.
  bool start_warming(std::string_view udid, std::uint64_t generation) const;
  //! Clears the marker when it still holds `generation`.
  void finish_warming(std::string_view udid, std::uint64_t generation) const;
  //! The device's marker (for tests and diagnostics).
  std::optional<std::uint64_t> warming(std::string_view udid) const;

  //! Entries held now, fresh or not.
  std::size_t size() const;

 private:
  //! The entry's snapshot trimmed to the depths asked for so far (at most 81).
  struct Trimmed {
    std::mutex mutex;
    std::map<std::size_t, SharedSnapshot> by_depth;
  };
  struct Entry {
    SharedSnapshot snapshot;
    std::chrono::steady_clock::time_point stored_at;
    std::uint64_t sequence;  //!< insertion order, for "stored last" among equal times
    std::shared_ptr<Trimmed> trimmed;
  };
  struct State {
    Clock clock;
    // Lock order: generations before entries; warming alone.
    mutable std::mutex generations_mutex;
    std::map<std::string, std::uint64_t, std::less<>> generations;
    mutable std::mutex entries_mutex;
    std::unordered_map<Key, Entry, AccessibilitySnapshotCacheKeyHash> entries;
    std::uint64_t next_sequence = 0;
    mutable std::mutex warming_mutex;
    std::map<std::string, std::uint64_t, std::less<>> warming;
  };
  //! Moves entries older than the lifetime to `dropped`; entries_mutex held.
  static void evict(State& state, std::vector<Entry>& dropped);

  std::shared_ptr<State> state_;
};

//! A copy of `node` cut as `trim_node_depth` would cut it at `depth` with `limit`, without
//! copying what is cut off.
nlohmann::json copy_trimmed_node(const nlohmann::json& node, std::size_t depth, std::size_t limit);
//! A copy of the snapshot with every element of "roots" cut from depth 0 to `limit`.
nlohmann::json copy_trimmed_snapshot(const nlohmann::json& snapshot, std::size_t limit);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::AccessibilitySnapshotCacheKey;
using accessibility::accessibility_cache_key;
using accessibility::AccessibilitySnapshotCache;
}  // namespace kelmora::api::routes
