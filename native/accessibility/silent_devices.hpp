#pragma once
// Simulators whose accessibility stopped answering, or answers too slowly for a read's bound.
// A snapshot that failed after one of its translator requests went unanswered, or that used up
// a full deadline on the device (accessibility_bridge.hpp), marks its device; from then on the
// device's snapshots are answered at once with that failure instead of taking its accessibility
// thread, and the unanswered (or slow) request is sent to the device again in the background
// (one probe at a time; one still unanswered after the translator's wait bound is sent again on
// the next snapshot). The device's first answer, or a snapshot of it that succeeds, lifts the
// mark.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "native/runtime/native_error.hpp"

namespace kelmora::native::accessibility {

class ZRPAXSilentDevices {
 public:
  using Clock = std::chrono::steady_clock;
  //! Sends the unanswered request again; runs its argument when the device answers.
  using Probe = std::function<void(std::function<void()> answered)>;

  //! The process's one record.
  static ZRPAXSilentDevices& shared();

  //! The failure to answer a snapshot of `udid` with while its device is silent (a probe is sent
  //! when none is on its way); none when the device is not marked.
  std::optional<NativeError> answer(const std::string& udid);
  void markSilent(const std::string& udid, NativeError error, Probe probe);
  void markAnswering(const std::string& udid);

 private:
  struct Entry {
    NativeError error;
    Probe probe;
    std::uint64_t generation = 0;
    std::optional<Clock::time_point> probe_sent;
  };
  void answered(const std::string& udid, std::uint64_t generation);

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t generations_ = 0;
};

}  // namespace kelmora::native::accessibility
