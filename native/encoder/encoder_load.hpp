#pragma once
// Encode-latency accounting against the latency budget: the running figures and the overload
// verdict the statistics report. The encoder only reports them; it does not act on them.
#include <cstdint>
#include <string_view>

namespace kelmora::native::encoder {

struct EncoderLoad {
  std::uint64_t latest_latency_us = 0;
  double average_latency_us = 0;
  std::uint64_t peak_latency_us = 0;
  std::uint64_t over_budget_frames = 0;
  std::uint64_t consecutive_over_budget = 0;
  std::uint64_t consecutive_strained = 0;
  std::uint64_t overload_events = 0;
  bool was_overloaded = false;

  //! Accounts one output frame: latency = now − submitted (0 when the clock went back), EMA
  //! 0.8/0.2, over budget when above it, strained from 85 %, overloaded at an average of 105 %
  //! or 3 over-budget frames in a row; each change into overload counts one event.
  void measure(std::uint64_t submitted_us, std::uint64_t now_us, std::uint64_t budget_us);
  //! Clears the figures a new compression session starts from (events and totals stay).
  void reset_figures();
};

struct OverloadVerdict {
  std::string_view state;   //!< "overloaded", "strained" or "nominal"
  std::string_view reason;
  bool overloaded;
};

//! The first matching row of the verdict table.
OverloadVerdict overload_verdict(double average_load_percent, std::uint64_t consecutive_over_budget,
                                 std::uint64_t consecutive_strained);

}  // namespace kelmora::native::encoder
