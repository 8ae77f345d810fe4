/*
 * Builds links as plain text from a base address, a device and a list of server addresses. The
 * open link names one address as `u` and hands the same entry to `link_extra_addresses`, which
 * leaves it out of the `a` parameters. The chosen entry is a pointer into the caller's list, so it
 * holds only while that list is alive and unchanged.
 */
#include "remote_access/links.hpp"

#include <fmt/format.h>

#include "service_client/http_client.hpp"
#include "text/ascii.hpp"

namespace kelmora::remote_access {

std::string percent_encode(std::string_view text) { return service_client::url_path_component(text); }

std::string ui_url_from_base(std::string base, const std::optional<std::string>& device) {
  if (!device) return base;
  const auto trimmed = text::trim(*device);
  if (trimmed.empty()) return base;
  return base + "/?device=" + percent_encode(trimmed);
}

const PairingAddress* link_primary_address(const std::vector<PairingAddress>& addresses) {
  for (const auto& address : addresses)
    if (address.kind != kLocalAddress) return &address;
  return addresses.empty() ? nullptr : &addresses.front();
}

std::string link_extra_addresses(const std::vector<PairingAddress>& addresses, const PairingAddress& primary) {
  std::string out;
  // Entries are matched by URL, so a second entry with the primary's URL is dropped too, while
  // repeats among the others stay.
  for (const auto& address : addresses)
    if (address.url != primary.url && address.kind != kLocalAddress)
      out += "&a=" + percent_encode(pairing_address_value(address.url));
  return out;
}

error::Result<std::string> kelmora_open_link(std::string_view base, std::string_view udid,
                                             const std::vector<PairingAddress>& addresses) {
  auto cleaned = text::trim(base);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  if (cleaned.empty()) return error::Error("link base URL must not be empty");
  const auto* primary = link_primary_address(addresses);
  if (primary == nullptr) return error::Error("No KelMora server address is available");
  return fmt::format("{}/open?u={}&udid={}", cleaned, percent_encode(pairing_address_value(primary->url)),
                     percent_encode(udid)) +
         link_extra_addresses(addresses, *primary);
}

}  // namespace kelmora::remote_access
