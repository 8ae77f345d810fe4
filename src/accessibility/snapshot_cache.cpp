/*
 * Keeps recent accessibility snapshots in memory so that repeated reads of a device can be
 * answered without a new one. A caller takes the device's generation before it starts reading and
 * hands that number back with the result; an invalidation in between makes the insert a no-op. A
 * lookup first drops expired entries, then picks one that is deep enough and trims it if it is
 * deeper than asked. Snapshots travel as shared pointers to const JSON, so large trees are copied
 * and freed outside the entry lock where possible.
 */
#include "accessibility/snapshot_cache.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility/source.hpp"

namespace kelmora::accessibility {

using Json = nlohmann::json;

// Equal keys must hash equal, so this may use only fields that the key's operator== compares. The
// shifts make the order of mixing matter.
std::size_t AccessibilitySnapshotCacheKeyHash::operator()(const AccessibilitySnapshotCacheKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.udid);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(key.source));
  // Moved up by one so that "no depth" (0) and depth 0 (1) feed different values into the hash.
  mix(key.max_depth ? *key.max_depth + 1 : 0);
  mix((key.include_hidden ? 1u : 0u) | (key.interactive_only ? 2u : 0u));
  return h;
}

std::optional<AccessibilitySnapshotCacheKey> accessibility_cache_key(std::string_view udid,
                                                                     std::optional<std::string_view> source,
                                                                     std::optional<std::uint64_t> max_depth,
                                                                     bool include_hidden, bool interactive_only) {
  using accessibility::AccessibilitySource;
  auto parsed = accessibility::parse(source);
  if (!parsed.ok()) return std::nullopt;
  // Auto without interactive-only is refused here, as is every source other than these two.
  const bool cacheable = *parsed == AccessibilitySource::NativeAx || (*parsed == AccessibilitySource::Auto && interactive_only);
  if (!cacheable) return std::nullopt;
  std::optional<std::size_t> depth;
  // Compared in 64 bits before narrowing, so a huge request becomes 80 instead of being cut off by
  // the cast. Requests for 80 and for 200 share one key.
  if (max_depth) depth = static_cast<std::size_t>(std::min<std::uint64_t>(*max_depth, kMaxAccessibilityDepth));
  // The canonical name goes into the key, so "ax" and "native-ax" find the same entry.
  return AccessibilitySnapshotCacheKey{std::string(udid), std::string(accessibility::canonical_name(*parsed)), depth,
                                       include_hidden, interactive_only};
}

// With limit 1, a root at depth 0 keeps its children, and each child object at depth 1 ends with
// an empty "children" array. Values that are not objects are copied as they are.
Json copy_trimmed_node(const Json& node, std::size_t depth, std::size_t limit) {
  if (!node.is_object()) return node;
  Json out(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  bool has_children = false;
  // Keys come in order: each one goes at the end.
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
    if (key != "children") {
      members.emplace_hint(members.end(), key, value);
      continue;
    }
    has_children = true;
    // At the limit the subtree is replaced without being visited, whatever its type. Before the
    // limit, a "children" value that is not an array is kept unchanged.
    if (depth >= limit || !value.is_array()) {
      members.emplace_hint(members.end(), key, depth >= limit ? Json::array() : value);
      continue;
    }
    Json children(Json::value_t::array);
    auto& kept = children.get_ref<Json::array_t&>();
    kept.reserve(value.size());
    for (const auto& child : value) kept.push_back(copy_trimmed_node(child, depth + 1, limit));
    members.emplace_hint(members.end(), key, std::move(children));
  }
  // A node at the limit gets an empty array even if it had no "children", so nodes at that level
  // look alike. No hint is given, because the key may belong in the middle of the sorted members.
  if (depth >= limit && !has_children) members.emplace("children", Json::array());
  return out;
}

// The state is made once and shared by copies of the cache. The methods change only what the
// pointer refers to, which is why they can be const.
AccessibilitySnapshotCache::AccessibilitySnapshotCache(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
}

std::uint64_t AccessibilitySnapshotCache::generation(std::string_view udid) const {
  std::lock_guard lock(state_->generations_mutex);
  auto it = state_->generations.find(udid);
  return it == state_->generations.end() ? 0 : it->second;
}

void AccessibilitySnapshotCache::invalidate(std::string_view udid) const {
  std::vector<Entry> dropped;  // freed outside the locks
  {
    // Held until the entries are gone, so a caller that sees the new generation can no longer find
    // a snapshot from before it.
    std::lock_guard generations(state_->generations_mutex);
    auto it = state_->generations.find(udid);
    if (it == state_->generations.end()) it = state_->generations.emplace(std::string(udid), 0).first;
    // Stays at the maximum rather than wrapping to 0, where numbers held by very old reads could
    // match again.
    if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
    std::lock_guard entries(state_->entries_mutex);
    for (auto e = state_->entries.begin(); e != state_->entries.end();) {
      if (e->first.udid == udid) {
        // Only pointers move under the locks. A tree whose last owner is this entry is freed when
        // `dropped` goes out of scope, after both locks are released.
        dropped.push_back(std::move(e->second));
        e = state_->entries.erase(e);
      } else {
        ++e;
      }
    }
  }
}

// Tests for the fallback marker before copying, so a snapshot that would be refused costs no deep
// copy.
void AccessibilitySnapshotCache::insert_if_generation(const Key& key, const Json& snapshot, std::uint64_t generation) const {
  if (snapshot.is_object() && snapshot.contains("fallbackReason")) return;
  insert_if_generation(key, std::make_shared<const Json>(snapshot), generation);
}

void AccessibilitySnapshotCache::insert_if_generation(const Key& key, SharedSnapshot snapshot, std::uint64_t generation) const {
  if (!snapshot || (snapshot->is_object() && snapshot->contains("fallbackReason"))) return;
  Entry replaced;  // freed outside the locks
  std::lock_guard generations(state_->generations_mutex);
  auto it = state_->generations.find(key.udid);
  // The generations lock stays held until the entry is stored, so no invalidation can slip in
  // after this check. A read begun at generation 3 is discarded here if the device has since moved
  // to 4.
  if ((it == state_->generations.end() ? 0 : it->second) != generation) return;
  std::lock_guard entries(state_->entries_mutex);
  // next_sequence is a plain counter guarded by the entries lock. The new Trimmed object matters
  // too: reusing the old one would serve cuts of the replaced snapshot.
  Entry entry{std::move(snapshot), state_->clock(), state_->next_sequence++, std::make_shared<Trimmed>()};
  // `entry` is passed as an lvalue and so copied, which leaves it whole for the replacement below.
  auto [slot, inserted] = state_->entries.try_emplace(key, entry);
  if (!inserted) {
    replaced = std::move(slot->second);
    slot->second = std::move(entry);
  }
}

// The clock is read once, so the entries are judged against the same instant. No timer calls this:
// expired entries stay in the map until the next read or an invalidation.
void AccessibilitySnapshotCache::evict(State& state, std::vector<Entry>& dropped) {
  const auto now = state.clock();
  for (auto it = state.entries.begin(); it != state.entries.end();) {
    if (now - it->second.stored_at > kAccessibilitySnapshotLifetime) {
      dropped.push_back(std::move(it->second));
      it = state.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// The envelope is copied whole and each root is cut from depth 0. A "roots" value that is not an
// array is copied unchanged.
Json copy_trimmed_snapshot(const Json& snapshot, std::size_t limit) {
  if (!snapshot.is_object()) return snapshot;
  Json out = Json::object();
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (it.key() != "roots" || !it->is_array()) {
      out[it.key()] = it.value();
      continue;
    }
    Json roots = Json::array();
    for (const auto& root : *it) roots.push_back(copy_trimmed_node(root, 0, limit));
    out["roots"] = std::move(roots);
  }
  return out;
}

SharedSnapshot AccessibilitySnapshotCache::lookup(const Key& key) const {
  SharedSnapshot chosen;
  std::shared_ptr<Trimmed> trimmed;
  std::optional<std::size_t> stored_depth;
  std::vector<Entry> dropped;  // freed outside the lock
  {
    std::lock_guard entries(state_->entries_mutex);
    evict(*state_, dropped);
    // The shallowest covering entry; "none" ranks above every depth. Keys are unique, so two
    // candidates never share a depth.
    auto rank = [](const std::optional<std::size_t>& d) { return d ? *d : std::numeric_limits<std::size_t>::max(); };
    for (const auto& [k, entry] : state_->entries) {
      if (k.udid != key.udid || k.source != key.source || k.include_hidden != key.include_hidden ||
          k.interactive_only != key.interactive_only)
        continue;
      // For a request of depth 10 with entries at 5, 20 and no depth, 5 does not cover, and 20 is
      // preferred to the unlimited one because less has to be cut away.
      const bool covers = !k.max_depth || (key.max_depth && *k.max_depth >= *key.max_depth);
      if (!covers || (chosen && rank(k.max_depth) >= rank(stored_depth))) continue;
      chosen = entry.snapshot;
      trimmed = entry.trimmed;
      stored_depth = k.max_depth;
    }
  }
  // A request without depth can only have matched an entry without depth, so its snapshot is
  // returned whole. Equal depths need no trimming either.
  if (!chosen || !key.max_depth || stored_depth == key.max_depth) return chosen;
  const std::size_t depth = *key.max_depth;
  {
    // The shared pointer keeps this object alive if the entry is evicted or invalidated meanwhile;
    // the call still answers from the entry it chose.
    std::lock_guard lock(trimmed->mutex);
    if (auto it = trimmed->by_depth.find(depth); it != trimmed->by_depth.end()) return it->second;
  }
  // Trimmed outside every lock; a concurrent first hit may trim too, and the first stored wins.
  auto copy = std::make_shared<const Json>(copy_trimmed_snapshot(*chosen, depth));
  std::lock_guard lock(trimmed->mutex);
  return trimmed->by_depth.try_emplace(depth, std::move(copy)).first->second;
}

std::optional<Json> AccessibilitySnapshotCache::recent_interactive_snapshot(std::string_view udid) const {
  SharedSnapshot chosen;
  std::vector<Entry> dropped;  // freed outside the lock
  {
    std::lock_guard entries(state_->entries_mutex);
    evict(*state_, dropped);
    const Entry* last = nullptr;
    for (const auto& [k, entry] : state_->entries) {
      if (k.udid != udid || !k.interactive_only || k.include_hidden) continue;
      // The sequence decides when the clock gave two entries the same time; without it the result
      // would depend on the map's iteration order.
      if (!last || entry.stored_at > last->stored_at ||
          (entry.stored_at == last->stored_at && entry.sequence > last->sequence))
        last = &entry;
    }
    if (!last) return std::nullopt;
    // `last` points into the map and is valid only under the lock. Taking the shared pointer here
    // lets the deep copy below run after the lock is released.
    chosen = last->snapshot;
  }
  return *chosen;
}

// With the marker at 4, a call for 4 or 3 is refused and a call for 5 takes the marker over. A
// marker that is not cleared goes on refusing its own and older generations.
bool AccessibilitySnapshotCache::start_warming(std::string_view udid, std::uint64_t generation) const {
  std::lock_guard lock(state_->warming_mutex);
  auto it = state_->warming.find(udid);
  if (it != state_->warming.end()) {
    if (it->second >= generation) return false;
    it->second = generation;
    return true;
  }
  state_->warming.emplace(std::string(udid), generation);
  return true;
}

void AccessibilitySnapshotCache::finish_warming(std::string_view udid, std::uint64_t generation) const {
  std::lock_guard lock(state_->warming_mutex);
  auto it = state_->warming.find(udid);
  // The equality test protects a newer claim: when warm-up 4 ends after 5 has taken over, the
  // marker stays.
  if (it != state_->warming.end() && it->second == generation) state_->warming.erase(it);
}

std::optional<std::uint64_t> AccessibilitySnapshotCache::warming(std::string_view udid) const {
  std::lock_guard lock(state_->warming_mutex);
  auto it = state_->warming.find(udid);
  if (it == state_->warming.end()) return std::nullopt;
  return it->second;
}

std::size_t AccessibilitySnapshotCache::size() const {
  std::lock_guard lock(state_->entries_mutex);
  return state_->entries.size();
}

}  // namespace kelmora::accessibility
