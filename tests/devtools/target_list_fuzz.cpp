// Arbitrary bytes as a local DevTools endpoint's answer to GET /json/list: the raw response is
// split and decoded as the loopback client does, its JSON read, and the list turned into
// targets for two ports (one also answering an error, one silent), as the discovery gathers
// them. Beyond not crashing: every target is listed once, carries the socket path of its own
// id, and renders as JSON. The first byte picks the asking side (origin, token, device names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devtools/external_targets.hpp"
#include "devtools/http_response.hpp"
#include "json/parser.hpp"
#include "text/json.hpp"

using namespace kelmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  devtools::ExternalTargetQuery query;
  query.udid = "0F1E2D3C-0000-4000-8000-00000000A11D";
  if (choice & 1) query.origin = "http://127.0.0.1:3100";
  if (choice & 2) query.access_token = "t0ken";
  if (choice & 4) query.simulator_name = "KelMora iPhone";
  if (choice & 8) query.device_type_name = "iPhone 15";

  (void)devtools::parse_lsof_devtools_ports(bytes);
  (void)devtools::metro_frontend_metadata_params(bytes);

  auto split = devtools::split_http_response(bytes);
  if (!split) return 0;
  (void)devtools::http_status_code(split->head);
  (void)devtools::header_value(split->head, "content-type");
  (void)devtools::content_length(split->head);
  auto payload = devtools::decoded_http_body(split->head, split->body);
  if (!payload.ok()) return 0;
  auto value = json::parse(*payload);
  if (!value.ok()) return 0;

  std::map<std::uint16_t, devtools::PortAnswer> answers;
  answers[8081] = devtools::PortAnswer(value->to_nlohmann());
  answers[9222] = devtools::PortAnswer(value->to_nlohmann());
  answers[9229] = devtools::PortAnswer(std::string("DevTools /json/list returned HTTP 500."));
  answers[19000] = std::nullopt;
  const auto found = devtools::external_targets_from_answers(query, answers);

  std::set<std::string> ids;
  for (const auto& target : found.targets) {
    if (!ids.insert(target.id).second) std::abort();
    if (target.web_socket_debugger_url.find(devtools::target_socket_path(query.udid, target.id)) == std::string::npos)
      std::abort();
    (void)kelmora::json::dump(devtools::to_json(target), kelmora::json::InvalidUtf8::replace);
  }
  if (found.warnings.empty()) std::abort();  // the silent port is always named
  return 0;
}
