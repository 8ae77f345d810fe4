#pragma once
// What an emulated DevTools target's socket keeps of its target record.
#include <cstdint>
#include <string>

namespace kelmora::devtools {

struct ChromeDevToolsTargetRuntime {
  std::string id;
  std::string title;
  std::string url;
  std::int64_t process_identifier = 0;
};

}  // namespace kelmora::devtools
