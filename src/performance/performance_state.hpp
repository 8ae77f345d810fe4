#pragma once
// Per-device performance sampling state (filled by the performance routes).
#include <map>
#include <string>

namespace kelmora::performance {

struct PerformanceState {
  std::map<std::string, std::string> hang_states;
  std::map<std::string, std::string> last_samples;
  std::map<std::string, std::string> foreground_pids;
};

}  // namespace kelmora::performance
