#pragma once
// Rate limit on pairing-code guesses. A six-digit code falls to a patient guesser, so each
// peer gets a few tries per minute and the whole service a fixed budget: once that is spent
// the code stops working until the service restarts and prints a new one. Every loopback
// address counts as one peer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/ip_address.hpp"

namespace kelmora::auth {

class PairingGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t max_failures_per_peer = 5;
  static constexpr std::chrono::seconds failure_window{60};
  static constexpr std::chrono::seconds lockout{60};
  static constexpr std::size_t max_failures_total = 50;

  enum class Outcome {
    Matched,
    Refused,          //!< wrong code, or the code has been invalidated
    TooManyAttempts,  //!< this peer is locked out for now (answer 429)
  };

  explicit PairingGuard(Clock clock = std::chrono::steady_clock::now);

  //! Whether `peer` may submit a code now; false while it is locked out.
  bool admit(const net::IpAddress& peer);

  //! Counts a wrong code from `peer`: its 5th failure within a minute locks it out for a
  //! minute, the 50th failure overall invalidates the code. Logged at warn level.
  void record_failure(const net::IpAddress& peer);

  //! True once the failure budget is spent; every later submission must fail uncompared.
  bool code_invalidated() const;

  //! One submission, decided under the guard's lock so that concurrent requests from one
  //! peer cannot all slip in before their failures are counted: admit, then (unless the
  //! code is invalidated) `matches`, recording a failure when it says no. `matches` must be
  //! quick and must not call back into the guard.
  Outcome attempt(const net::IpAddress& peer, const std::function<bool()>& matches);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct PeerState {
    std::vector<TimePoint> failures;  //!< within the last window, oldest first
    TimePoint locked_until{};
  };

  //! What a recorded failure changed, logged once the lock is released.
  struct FailureReport {
    std::string peer;
    std::size_t peer_failures = 0;
    std::size_t total_failures = 0;
    bool locked_out = false;
    bool invalidated = false;
  };

  void forget_expired(TimePoint now);
  bool admit_locked(const std::string& peer, TimePoint now);
  FailureReport record_failure_locked(const std::string& peer, TimePoint now);
  static void log_failure(const FailureReport& report);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, PeerState, std::less<>> peers_;  //!< by address text; at most one entry per counted failure
  std::size_t failures_total_ = 0;
};

}  // namespace kelmora::auth
