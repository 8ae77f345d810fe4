#pragma once
// Stack samples: runs `sample PID SECONDS -file PATH` for a few seconds and reads its report.
// The report file lives in a directory of its own that only this user can enter, made for the
// one request and removed with the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "error/app_error.hpp"
#include "performance/records.hpp"
#include "performance/sampling.hpp"

namespace kelmora::performance {

//! The most report bytes an answer carries.
inline constexpr std::size_t kStackReportLimit = 262144;

//! 0 gives 1, more than 30 gives 30.
std::uint64_t stack_sample_seconds(std::uint64_t requested);

//! "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written,
//! for a child's end.
std::string exit_status_text(const process::Output& output);

//! The report of `pid` over `seconds` (see `stack_sample_seconds`); `temp_root` holds the
//! private directory of the report file (TMPDIR else /tmp when empty).
void sample_stack(const Tools& tools, std::int32_t pid, std::uint64_t seconds,
                  std::function<void(error::AppResult<StackSampleReport>)> done, std::filesystem::path temp_root = {});

}  // namespace kelmora::performance
