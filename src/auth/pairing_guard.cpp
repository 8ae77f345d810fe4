/*
 * Limits pairing-code guesses by counting failures per peer and over the guard's lifetime. A
 * caller either hands its comparison to attempt, which admits, compares and counts under one lock,
 * or uses admit, code_invalidated and record_failure, which each take the lock separately.
 * forget_expired and the functions ending in _locked expect the mutex to be held already. Failures
 * are logged after the lock is released, from a report filled in under it, so slow logging does
 * not hold up other peers.
 */
#include "auth/pairing_guard.hpp"

#include <algorithm>
#include <utility>

#include "logging/logging.hpp"

namespace kelmora::auth {
namespace {
constexpr std::string_view log_target = "kelmora::auth";

// Any local process can send from any loopback address: all of them, IPv4-mapped ones too,
// are one peer, or rotating source addresses would spend the budget without a lock-out.
std::string peer_key(const net::IpAddress& peer) {
  const std::uint8_t* b = peer.bytes();
  // Matches ::ffff:127.x.y.z: ten zero bytes, two of 0xff, then 127. The is_v4 test comes first so
  // that the longer IPv6 layout is read only for IPv6 addresses.
  bool mapped_loopback = !peer.is_v4() && std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) &&
                         b[10] == 0xff && b[11] == 0xff && b[12] == 127;
  if (peer.is_loopback() || mapped_loopback) return "loopback";
  return peer.to_string();
}
}  // namespace

PairingGuard::PairingGuard(Clock clock) : clock_(std::move(clock)) {}

void PairingGuard::forget_expired(TimePoint now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& failures = it->second.failures;
    // Failures are appended in time order, so everything before the first recent one has aged out.
    // The comparison is strict: a failure exactly 60 s old is dropped.
    auto first_recent = std::find_if(failures.begin(), failures.end(),
                                     [&](TimePoint at) { return now - at < failure_window; });
    failures.erase(failures.begin(), first_recent);
    // A lock-out empties the failure list, so an entry with no failures must stay until
    // locked_until has passed, or the peer would be admitted early.
    if (failures.empty() && it->second.locked_until <= now)
      it = peers_.erase(it);
    else
      ++it;
  }
}

bool PairingGuard::admit_locked(const std::string& peer, TimePoint now) {
  forget_expired(now);
  auto it = peers_.find(peer);
  return it == peers_.end() || it->second.locked_until <= now;
}

PairingGuard::FailureReport PairingGuard::record_failure_locked(const std::string& peer, TimePoint now) {
  forget_expired(now);
  FailureReport report;
  report.peer = peer;
  // The total never goes down, and it keeps counting past the budget. attempt stops before that
  // point, so only record_failure gets there, and its report then shows 0 failures for the peer.
  report.total_failures = ++failures_total_;
  // Past the budget nothing is compared any more, so per-peer bookkeeping would only grow.
  if (failures_total_ > max_failures_total) return report;
  // Equality makes the invalidation show up in one report only, that of the 50th failure.
  report.invalidated = failures_total_ == max_failures_total;

  PeerState& state = peers_[peer];
  state.failures.push_back(now);
  report.peer_failures = state.failures.size();
  // Failures at 0, 1, 2, 3 and 4 s lock the peer until 64 s. Clearing the list means five new
  // failures are needed for the next lock-out; the report took its count of 5 before that.
  if (state.failures.size() >= max_failures_per_peer) {
    state.locked_until = now + lockout;
    state.failures.clear();
    report.locked_out = true;
  }
  return report;
}

void PairingGuard::log_failure(const FailureReport& report) {
  logging::warn(log_target, "Pairing attempt from {} failed ({} from this peer in the last minute, {} in total)",
                report.peer, report.peer_failures, report.total_failures);
  if (report.locked_out)
    logging::warn(log_target, "Refusing pairing attempts from {} for {} s after {} failures within {} s", report.peer,
                  lockout.count(), max_failures_per_peer, failure_window.count());
  if (report.invalidated)
    logging::warn(log_target, "Pairing code disabled after {} failed attempts; restart the service to pair again",
                  report.total_failures);
}

bool PairingGuard::admit(const net::IpAddress& peer) {
  std::lock_guard lock(mutex_);
  return admit_locked(peer_key(peer), clock_());
}

void PairingGuard::record_failure(const net::IpAddress& peer) {
  FailureReport report;
  {
    std::lock_guard lock(mutex_);
    report = record_failure_locked(peer_key(peer), clock_());
  }
  log_failure(report);
}

bool PairingGuard::code_invalidated() const {
  std::lock_guard lock(mutex_);
  return failures_total_ >= max_failures_total;
}

PairingGuard::Outcome PairingGuard::attempt(const net::IpAddress& peer, const std::function<bool()>& matches) {
  std::string key = peer_key(peer);
  FailureReport report;
  {
    std::lock_guard lock(mutex_);
    TimePoint now = clock_();
    // The lock-out is tested before the budget, so a locked-out peer gets TooManyAttempts even
    // once the code is invalidated. A match leaves the peer's earlier failures in place.
    if (!admit_locked(key, now)) return Outcome::TooManyAttempts;
    if (failures_total_ >= max_failures_total) return Outcome::Refused;
    if (matches()) return Outcome::Matched;
    report = record_failure_locked(key, now);
  }
  log_failure(report);
  return Outcome::Refused;
}

}  // namespace kelmora::auth
