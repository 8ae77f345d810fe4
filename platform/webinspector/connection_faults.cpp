/*
 * Reads one device's connection fault switches from its JSON file, keeping the defaults for
 * whatever is missing or of the wrong type.
 */
#include "platform/webinspector/connection_faults.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::platform::webinspector {

ConnectionFaults connection_faults(const std::filesystem::path& device_dir) {
  ConnectionFaults out;
  std::ifstream in(device_dir / "faults.json");
  if (!in) return out;
  const auto json = kelmora::json::parse_nlohmann(in, false);
  auto entry = json.is_object() ? json.find("webinspector") : json.end();
  if (!json.is_object() || entry == json.end() || !entry->is_object()) return out;
  auto count = [&](const char* key) -> std::uint64_t {
    auto it = entry->find(key);
    // A negative, fractional or quoted number counts as 0, which leaves the switch off.
    return it != entry->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  out.write_chunk_bytes = count("writeChunkBytes");
  // Capped at one minute: 90000 becomes 60000 ms.
  out.write_delay = std::chrono::milliseconds(std::min<std::uint64_t>(count("writeDelayMs"), 60'000));
  out.disconnect_after = count("disconnectAfter");
  if (auto it = entry->find("silent"); it != entry->end() && it->is_boolean()) out.silent = it->get<bool>();
  return out;
}

}  // namespace kelmora::platform::webinspector
