// Reads arbitrary bytes as a flow file and plans every command. Beyond not crashing, every
// planned step must serialise, every read flow must have a command list, and a failure must
// carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "batch/maestro_flow.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmora::batch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kelmora::text::is_valid_utf8(text)) return 0;
  auto flow = maestro_flow_from_text(text, "fuzz.yaml");
  if (!flow) {
    if (flow.error().message().empty()) std::abort();
    return 0;
  }
  if (auto whole = plan_maestro_flow(*flow); !whole && whole.error().message().empty()) std::abort();
  for (const auto& command : flow->commands) {
    (void)maestro_command_name(command);
    auto plan = plan_maestro_command(command, flow->app_id);
    if (!plan) {
      if (plan.error().message().empty()) std::abort();
      continue;
    }
    if (auto* step = std::get_if<MaestroServiceStep>(&*plan)) {
      if (!step->step.is_object() || !step->step.contains("action")) std::abort();
      (void)kelmora::json::dump(step->step, kelmora::json::InvalidUtf8::replace);
      (void)kelmora::json::dump(step->detail, kelmora::json::InvalidUtf8::replace);
    } else if (auto* shot = std::get_if<MaestroScreenshot>(&*plan)) {
      if (shot->file_name.is_absolute()) std::abort();
      for (const auto& part : shot->file_name)
        if (part == "..") std::abort();
    } else if (std::get<MaestroPause>(*plan).ms > 10000) {
      std::abort();
    }
  }
  return 0;
}
