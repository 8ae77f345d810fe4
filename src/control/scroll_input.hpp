#pragma once
// Drags and taps played on a device as touches: a touch that begins, moves in even steps and
// ends (or one remote key on an Apple TV simulator), on a fresh native input session each; on
// an Android emulator a drag is one swipe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"

namespace kelmora::control {

struct NormalizedPoint {
  double x = 0;
  double y = 0;
};

//! The device side of a drag or tap. Every call blocks.
class TouchDevice {
 public:
  virtual ~TouchDevice() = default;
  virtual bool is_tvos() = 0;
  //! One key with modifier mask 0.
  virtual error::AppResult<void> send_key(std::uint16_t usage) = 0;
  //! Opens the input session the touches go to; `close` ends it.
  virtual error::AppResult<void> open() = 0;
  virtual error::AppResult<void> touch(std::string_view phase, double x, double y) = 0;
  virtual void close() = 0;
  //! Sleeps `span`; cut short once the device reads as stopped.
  virtual void pause(std::chrono::milliseconds span) = 0;
  //! Whether the work it serves should end: no touch goes down any more, one that is down is
  //! lifted at the next event.
  virtual bool stopped() { return false; }
};

//! The simulator `udid` through the native bridge; stopped once `stop` stops.
std::unique_ptr<TouchDevice> bridge_touch_device(std::string udid, std::stop_token stop = {});

//! Whether `udid` names an Apple TV simulator; a failed lookup says no. Blocks.
bool bridge_simulator_is_tvos(std::string_view udid);

//! At most this many steps and this long: one drag holds its worker for no longer.
inline constexpr std::uint32_t kMaxDragSteps = 1000;
inline constexpr std::uint64_t kMaxDragMs = 120'000;

//! The drag: "began" at `start`, `steps` − 1 "moved" points each followed by duration/steps ms,
//! "ended" at `end` (steps 0 count as 1). A failing "moved" ends it with its failure after an
//! "ended" at the last point reached, so no finger stays down; so does a device that reads as
//! stopped, with `step_stopped_error`. Apple TV: one arrow or Enter key by the direction of the
//! drag. Blocks.
error::AppResult<void> run_scroll_input(TouchDevice& device, NormalizedPoint start, NormalizedPoint end,
                                        std::uint64_t duration_ms, std::uint32_t steps);
//! "began", the hold, "ended" at one point; Enter on an Apple TV simulator. A stop during the
//! hold cuts it short: the touch is lifted and the tap answers `step_stopped_error`. Blocks.
error::AppResult<void> run_native_tap(TouchDevice& device, NormalizedPoint point, std::uint64_t hold_ms);

//! `run_scroll_input` for a simulator on the blocking pool; `simulator` false (an Android id):
//! one `AndroidBridge::send_swipe` of `duration_ms` as an Android bridge job, `steps` unused.
//! `done` runs on a pool thread.
void perform_scroll_input(const api::routes::AppState& state, std::string device_id, NormalizedPoint start,
                          NormalizedPoint end, std::uint64_t duration_ms, std::uint32_t steps, bool simulator,
                          std::function<void(error::AppResult<void>)> done, std::stop_token stop = {});
//! `run_native_tap` on the blocking pool.
void perform_native_tap(const api::routes::AppState& state, std::string udid, NormalizedPoint point,
                        std::uint64_t hold_ms, std::function<void(error::AppResult<void>)> done, std::stop_token stop = {});

}  // namespace kelmora::control

// The device routes name these two in api::routes.
namespace kelmora::api::routes {
using control::bridge_simulator_is_tvos;
using control::perform_scroll_input;
}  // namespace kelmora::api::routes
