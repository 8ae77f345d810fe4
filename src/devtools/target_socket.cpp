/*
 * Reads the port out of a proxied target's id and copies the fields that an emulated target's
 * socket keeps.
 */
#include "devtools/target_socket.hpp"

#include "text/decimal.hpp"

namespace kelmora::devtools {

error::Result<std::uint16_t, std::string> proxied_target_port(std::string_view target_id) {
  std::string_view rest;
  if (target_id.size() > 5 && target_id.starts_with("metro-"))
    rest = target_id.substr(6);
  else if (target_id.starts_with("cdp-"))
    rest = target_id.substr(4);
  else
    return std::string("Not a proxied DevTools target id.");
  // Without a further "-" `substr` keeps the whole rest, so "metro-8081-abc" and "metro-8081" both
  // give 8081.
  const auto port = text::parse_decimal<std::uint16_t>(rest.substr(0, rest.find('-')));
  if (!port.ok()) return std::string("Invalid proxied DevTools target id.");
  return port.value;
}

ChromeDevToolsTargetRuntime runtime_from_target(const ChromeDevToolsTarget& target) {
  return {target.id, target.title, target.url, target.process_identifier};
}

}  // namespace kelmora::devtools
