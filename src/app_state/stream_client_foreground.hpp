#pragma once
// Which browser clients look at a simulator's stream in the foreground: one entry per (device,
// client) with the client's last reported state, forgotten 30 s after its last write. Every
// write answers whether the device's combined state (any client in the foreground) changed;
// only a change is passed on to the device's session, by the caller.
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app_state/app_state_fwd.hpp"
#include "metrics/client_stream_stats.hpp"

namespace kelmora::app_state {

class StreamClientForegroundRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  //! An entry older than this (strictly) is dropped at the start of the next write.
  static constexpr Clock::duration kTimeToLive = std::chrono::seconds(30);

  struct Change {
    bool any;      //!< some client of the device is in the foreground after the write
    bool changed;  //!< the device had no entry before, or its state before differs from `any`
    bool operator==(const Change&) const = default;
  };

  //! A shared handle: every copy sees the same table.
  StreamClientForegroundRegistry() : state_(std::make_shared<State>()) {}

  //! Writes (device, client) with `foreground`; `client` is already trimmed by the caller.
  Change record(std::string_view device, std::string_view client, bool foreground) const {
    return record(device, client, foreground, Clock::now());
  }
  Change record(std::string_view device, std::string_view client, bool foreground, Clock::time_point now) const;

  //! Deletes (device, client) when present.
  Change remove(std::string_view device, std::string_view client) const { return remove(device, client, Clock::now()); }
  Change remove(std::string_view device, std::string_view client, Clock::time_point now) const;

 private:
  struct Entry {
    bool foreground;
    Clock::time_point updated;
  };
  // device → client → entry; a device without entries has no key.
  using Clients = std::map<std::string, Entry, std::less<>>;
  using Table = std::map<std::string, Clients, std::less<>>;
  struct State {
    std::mutex mutex;
    Table entries;
  };

  static void expire(Table& entries, Clock::time_point now);
  //! OR of the device's foreground flags, or none when it has no entry.
  static std::optional<bool> device_state(const Table& entries, std::string_view device);

  std::shared_ptr<State> state_;
};

//! Applies one client statistics report: a report of kind "page" with a visibility state and a
//! non-blank udid and clientId records the client as in the foreground exactly when the page is
//! "visible"; on a change the device's live session, if there is one, is told.
void apply_stream_client_foreground_from_stats(const AppState& state, const metrics::counters::ClientStreamStats& report);

}  // namespace kelmora::app_state

namespace kelmora::api::routes {
// Callers name both in api::routes.
using app_state::StreamClientForegroundRegistry;
using app_state::apply_stream_client_foreground_from_stats;
}  // namespace kelmora::api::routes
