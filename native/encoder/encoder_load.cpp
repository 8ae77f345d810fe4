/*
 * Keeps running encode latencies and streaks, and grades them against a budget. Each measured
 * frame updates the average and both streaks; the verdict is then computed from those figures,
 * using the same overload limits as the event count.
 */
#include "native/encoder/encoder_load.hpp"

#include <algorithm>

namespace kelmora::native::encoder {

void EncoderLoad::measure(std::uint64_t submitted_us, std::uint64_t now_us, std::uint64_t budget_us) {
  const std::uint64_t latency = now_us >= submitted_us ? now_us - submitted_us : 0;
  latest_latency_us = latency;
  peak_latency_us = std::max(peak_latency_us, latency);
  // The first sample seeds the average, so it does not climb slowly from 0. Later, an average of
  // 10,000 and a latency of 20,000 give 12,000.
  average_latency_us = average_latency_us <= 0 ? static_cast<double>(latency)
                                               : 0.8 * average_latency_us + 0.2 * static_cast<double>(latency);
  if (latency > budget_us) {
    ++over_budget_frames;
    ++consecutive_over_budget;
  } else {
    consecutive_over_budget = 0;
  }
  // A zero budget divides by 1 instead of by zero.
  const double budget = budget_us > 0 ? static_cast<double>(budget_us) : 1.0;
  const double latest_load = static_cast<double>(latency) * 100.0 / budget;
  const double average_load = average_latency_us * 100.0 / budget;
  // Over-budget frames extend this streak too, as their load is above 100 %.
  if (latest_load >= 85.0) ++consecutive_strained;
  else consecutive_strained = 0;
  const bool overloaded = average_load >= 105.0 || consecutive_over_budget >= 3;
  // Counts only the step into overload, so a long overload is one event.
  if (overloaded && !was_overloaded) ++overload_events;
  was_overloaded = overloaded;
}

void EncoderLoad::reset_figures() {
  latest_latency_us = 0;
  average_latency_us = 0;
  peak_latency_us = 0;
  consecutive_over_budget = 0;
  consecutive_strained = 0;
  // Cleared so that an overload in the new session counts as a new event.
  was_overloaded = false;
}

OverloadVerdict overload_verdict(double average_load_percent, std::uint64_t consecutive_over_budget,
                                 std::uint64_t consecutive_strained) {
  // Order decides the reason: an average of 110 % with three late frames in a row reports the
  // streak, not the average.
  if (average_load_percent >= 105.0)
    return {"overloaded",
            consecutive_over_budget >= 3 ? "consecutive-frames-over-budget" : "average-latency-over-budget", true};
  if (consecutive_over_budget >= 3) return {"overloaded", "consecutive-frames-over-budget", true};
  if (average_load_percent >= 85.0) return {"strained", "average-latency-near-budget", false};
  if (consecutive_strained >= 3) return {"strained", "consecutive-frames-near-budget", false};
  return {"nominal", "within-budget", false};
}

}  // namespace kelmora::native::encoder
