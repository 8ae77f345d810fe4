#pragma once
// The blocking device work of one batch step: touches, drags, touch and key sequences, typing
// and buttons, on a simulator through a fresh native input session or on an Android emulator
// through its bridge. Every job blocks its thread for its whole length, pauses included.
//
// Bounds: every pause a step asks for is cut to what is left of a budget of
// `kMaxStepPauseTotal` per job (later pauses become 0), and a drag is bounded as
// `run_scroll_input` bounds it, so one step cannot hold a worker for longer than that.
// A touch that is down when a later event fails is lifted ("ended" at its last point) before
// the failure is returned.
//
// Stopping: a job given a stop token ends at its next input event once the token stops (its
// client went away, or the service stops): a pause under way is cut short, a touch that is down
// is lifted, and the job answers `runtime::step_stopped_error`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "batch/step_payloads.hpp"
#include "control/scroll_input.hpp"
#include "error/app_error.hpp"
#include "runtime/stoppable_pause.hpp"

namespace kelmora::control {

inline constexpr std::chrono::milliseconds kMaxStepPauseTotal{120'000};
inline constexpr std::uint64_t kDefaultTouchHoldMs = 100;
inline constexpr std::uint64_t kDefaultSwipeMs = 350;
inline constexpr std::uint32_t kDefaultSwipeSteps = 12;

//! The most characters one "type" step may type; a longer text is refused.
inline constexpr std::size_t kMaxTypeCharacters = 10'000;

//! The stop token of one request's steps: stopped once the request's client has gone
//! (`client_gone`) or once the service stops (`stop_step_jobs`), whichever comes first.
class StepStop {
 public:
  explicit StepStop(std::stop_token client_gone = {});
  StepStop(const StepStop&) = delete;
  StepStop& operator=(const StepStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> client_;
  std::stop_callback<Forward> service_;
};

//! Stops every `StepStop`, those made later included: the service's orderly stop.
void stop_step_jobs();

//! What is left of one job's pause budget; `take` hands out at most that.
class PauseBudget {
 public:
  explicit PauseBudget(std::chrono::milliseconds total = kMaxStepPauseTotal) : left_(total) {}
  std::chrono::milliseconds take(std::uint64_t ms);

 private:
  std::chrono::milliseconds left_;
};

//! The touch device of an Android emulator: no session, no Apple TV, each touch one
//! `AndroidBridge::send_touch`; its pauses end early and it reads as stopped once `stop` stops.
std::unique_ptr<TouchDevice> android_touch_device(std::string id, std::stop_token stop = {});

struct TouchStep {
  double x = 0;
  double y = 0;
  std::optional<std::string> phase;
  bool down = false;
  bool up = false;
  std::optional<std::uint64_t> delay_ms;
};

//! With `down`: "began", then with `up` the hold (100 ms when absent) and "ended"; `up` alone:
//! "ended"; neither: one touch with the phase word ("began" when absent). The point is
//! clamped to 0..1. Apple TV: `up` presses Enter, `down` alone sends nothing, else the phase
//! word's remote key.
error::AppResult<void> touch_step_job(TouchDevice& device, const TouchStep& step);

//! The events in order, each clamped and followed by its pause; a non-finite point is
//! BadRequest "touchSequence requires finite normalized x and y." (earlier events were sent).
//! Apple TV: the sequence's one remote key.
error::AppResult<void> touch_sequence_step_job(TouchDevice& device,
                                               const std::vector<api::routes::TouchSequenceEvent>& events);

struct DragStep {
  NormalizedPoint start;
  NormalizedPoint end;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> steps;
};

//! The drag between the clamped points, 350 ms and 12 steps unless given (0 steps count as 1).
error::AppResult<void> swipe_step_job(TouchDevice& device, const DragStep& step);
//! As `swipe_step_job` with the points unclamped and `default_duration_ms` for an absent one.
error::AppResult<void> gesture_step_job(TouchDevice& device, const DragStep& step, std::uint64_t default_duration_ms);

// Simulator jobs; each opens its own input session and releases it at its end.
error::AppResult<void> edge_touch_step_job(const std::string& udid, const std::string& phase, std::uint32_t edge,
                                           double x, double y);
error::AppResult<void> multi_touch_step_job(const std::string& udid, const std::string& phase, double x1, double y1,
                                            double x2, double y2);
//! Each code with modifier 0, the delay between two presses (not after the last).
error::AppResult<void> key_sequence_step_job(const std::string& udid, const std::vector<std::uint16_t>& codes,
                                             std::optional<std::uint64_t> delay_ms, std::stop_token stop = {});
//! Each character's HID key, the delay after every character. A text holding a character
//! without a key is refused by `refuse_untypable_text` before the first key.
error::AppResult<void> type_step_job(const std::string& udid, const std::string& text,
                                     std::optional<std::uint64_t> delay_ms, std::stop_token stop = {});

// Android jobs.
error::AppResult<void> android_key_sequence_step_job(const std::string& id, const std::vector<std::uint16_t>& codes,
                                                     std::optional<std::uint64_t> delay_ms, std::stop_token stop = {});
//! Without a delay the whole text in one call; with one (0 included) character by character.
//! A text a tool cannot take whole (a NUL byte) is refused before anything is typed.
error::AppResult<void> android_type_step_job(const std::string& id, const std::string& text,
                                             std::optional<std::uint64_t> delay_ms, std::stop_token stop = {});
//! "down"/"began" send nothing, "up"/"ended"/"cancelled" and no phase press the button; any
//! other word is the phase refusal.
error::AppResult<void> android_button_step_job(const std::string& id, const std::string& button,
                                               const std::optional<std::string>& phase,
                                               std::optional<std::uint32_t> duration_ms, std::stop_token stop = {});

//! The character as it stands in the HID typing refusal: between single quotes, with the quote
//! and the backslash escaped, \t \r \n \0 written so, and controls or combining marks as \u{h}.
std::string quoted_character(char32_t character);

//! BadRequest "Unsupported character for HID typing: {} (character {n} of the text); nothing
//! was typed." for the first character of `text` that has no HID key (n counted from 1, an
//! ill-formed UTF-8 byte as one character); none when every character can be typed.
std::optional<error::AppError> refuse_untypable_text(std::string_view text);

}  // namespace kelmora::control
