// Reads arbitrary bytes as an action body. Beyond not crashing: a refusal is one non-empty line
// with the route's prefix or bound text, and every step that reads writes back to an object
// that reads as the same step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "batch/batch_step.hpp"
#include "json/parser.hpp"

namespace {

using namespace kelmora::batch;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

void check_round_trip(const BatchStep& step) {
  auto again = decode_batch_step(encode_batch_step(step));
  if (!again.ok() || !(*again == step)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = kelmora::json::parse(text);
  if (!body.ok()) return 0;
  auto request = decode_action_body(*body);
  if (!request.ok()) {
    const std::string& message = request.error();
    if (message.find('\n') != std::string::npos) std::abort();
    if (!starts_with(message, "Invalid action payload: ") && !starts_with(message, "Invalid batch action payload: ") &&
        message != "Batch action must include at least one step." &&
        message != "Batch action cannot contain more than 256 steps.")
      std::abort();
    return 0;
  }
  if (auto* step = std::get_if<BatchStep>(&*request)) {
    check_round_trip(*step);
  } else {
    const auto& batch = std::get<BatchPayload>(*request);
    if (batch.steps.empty() || batch.steps.size() > kMaxBatchSteps) std::abort();
    for (const auto& s : batch.steps) check_round_trip(s);
  }
  return 0;
}
