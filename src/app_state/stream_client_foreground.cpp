/*
 * Keeps each device's clients with their last reported foreground flag and tells whether the
 * device's combined state changed. Recording and removing share one pattern under the mutex: drop
 * expired entries, take the combined state, edit, then compare. Page reports feed the registry,
 * and a changed result goes on to the live session.
 */
#include "app_state/stream_client_foreground.hpp"

#include "app_state/app_state.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/registry.hpp"
#include "text/utf8.hpp"

namespace kelmora::app_state {

// An entry exactly kTimeToLive old still stays. A device left without clients is erased too, so
// its state reads as none, not as background.
void StreamClientForegroundRegistry::expire(Table& entries, Clock::time_point now) {
  for (auto device = entries.begin(); device != entries.end();) {
    std::erase_if(device->second, [now](const auto& item) { return now - item.second.updated > kTimeToLive; });
    device = device->second.empty() ? entries.erase(device) : std::next(device);
  }
}

// None means no client is known; false means there are clients and all are in the background.
std::optional<bool> StreamClientForegroundRegistry::device_state(const Table& entries, std::string_view device) {
  auto it = entries.find(device);
  if (it == entries.end()) return std::nullopt;
  bool any = false;
  for (const auto& [client, entry] : it->second) any = any || entry.foreground;
  return any;
}

StreamClientForegroundRegistry::Change StreamClientForegroundRegistry::record(std::string_view device,
                                                                              std::string_view client, bool foreground,
                                                                              Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  expire(entries, now);
  // Taken after the expiry, so a device whose entries have just run out counts as unknown.
  auto before = device_state(entries, device);
  auto device_entries = entries.find(device);
  if (device_entries == entries.end()) device_entries = entries.emplace(std::string(device), Clients()).first;
  device_entries->second.insert_or_assign(std::string(client), Entry{foreground, now});
  bool any = *device_state(entries, device);
  // With one client in front and one behind, the front one going back turns true into false, a
  // change. A device's first report is a change even when it says background.
  return {any, !before || *before != any};
}

StreamClientForegroundRegistry::Change StreamClientForegroundRegistry::remove(std::string_view device,
                                                                              std::string_view client,
                                                                              Clock::time_point now) const {
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  expire(entries, now);
  auto before = device_state(entries, device);
  if (auto it = entries.find(device); it != entries.end()) {
    if (auto entry = it->second.find(client); entry != it->second.end()) it->second.erase(entry);
    // An empty client map would read as false instead of none.
    if (it->second.empty()) entries.erase(it);
  }
  bool any = device_state(entries, device).value_or(false);
  return {any, !before || *before != any};
}

void apply_stream_client_foreground_from_stats(const AppState& state, const metrics::counters::ClientStreamStats& report) {
  if (report.kind != "page" || !report.visibility_state) return;
  // Any other visibility text counts as background.
  bool foreground = *report.visibility_state == "visible";
  if (!report.udid) return;
  // Trimming lets padded forms of an id share one entry.
  auto udid = text::trim_unicode(*report.udid);
  if (udid.empty()) return;
  auto client = text::trim_unicode(report.client_id);
  if (client.empty()) return;
  auto change = state.stream_clients.record(udid, client, foreground);
  if (!change.changed) return;
  // The registry's mutex is released: the session is told outside it, on the blocking pool,
  // since the call waits on the display's queue.
  if (auto session = state.registry.get(udid)) {
    // The task holds its own copy of the session, since it may run after this function has
    // returned.
    auto told = [session = *session, any = change.any] { session.set_client_foreground(any); };
    state.blocking_pool->spawn(told, [] {});
  }
}

}  // namespace kelmora::app_state
