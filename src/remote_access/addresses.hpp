#pragma once
// The addresses under which the user's service can be reached from other devices: loopback,
// the advertised host, the LAN address of the default route and a Tailscale address
// (100.64.0.0/10). Made in the command-line process on every call; nothing is cached.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/ip_address.hpp"
#include "service/metadata.hpp"

namespace kelmora::remote_access {

inline constexpr std::string_view kLocalAddress = "local";
inline constexpr std::string_view kLanAddress = "lan";
inline constexpr std::string_view kTailscaleAddress = "tailscale";

struct PairingAddress {
  std::string kind;  //!< "local", "lan" or "tailscale"
  std::string url;   //!< base URL, with "/?device=" when a device was given
  bool operator==(const PairingAddress&) const = default;
};

//! {"kind", "url"}.
nlohmann::json to_json(const PairingAddress& address);
nlohmann::json to_json(const std::vector<PairingAddress>& addresses);

//! Appends the entry unless an entry with the same URL (byte for byte) is in the list.
void push_pairing_address(std::vector<PairingAddress>& list, std::string_view kind, std::string url);

//! The authority of a URL or bare "host:port" as written ("192.168.1.20:4310",
//! "[fe80::1]:4310"); the text unchanged when it reads as neither or has no authority.
std::string pairing_address_value(std::string_view url);

//! IPv4 in 100.64.0.0/10.
bool is_tailscale_address(const net::IpAddress& address);
//! "tailscale" for text that reads as an address in 100.64.0.0/10, else "lan".
std::string_view advertised_host_kind(std::string_view host);

//! Local, advertised host, detected LAN and detected Tailscale entries, each URL with the device;
//! a detected address only where the service listens (its bind address is unspecified or that
//! address), so a service bound to loopback lists none.
std::vector<PairingAddress> service_addresses(const service::ServiceMetadata& metadata,
                                              const std::optional<std::string>& device);

//! The two numeric resolver addresses the LAN probe connects a datagram socket to (nothing is
//! sent): `KELMORA_LAN_PROBE_TARGETS` ("a.b.c.d,e.f.g.h") when set, else two public resolvers.
std::pair<std::string, std::string> lan_probe_targets();

//! The local address outgoing traffic would use; none for a loopback or unspecified one.
std::optional<net::IpAddress> detect_lan_ip();
//! From `tailscale ip -4`, else from the `ifconfig` listing.
std::optional<net::IpAddress> detect_tailscale_ip();

//! The first line of `tailscale ip -4` output that is a 100.64.0.0/10 address.
std::optional<net::IpAddress> tailscale_ip_from_lines(std::string_view output);
//! The first white-space separated token of `ifconfig` output that is one.
std::optional<net::IpAddress> tailscale_ip_from_tokens(std::string_view output);

//! One terminal line: the label right-aligned in 12 characters, three blanks, the value.
std::string address_line(std::string_view label, std::string_view value);
//! "Local:", "LAN:", "Tailscale:" or "URL:".
std::string_view address_label(std::string_view kind);
//! The address lines of a list, each ended by a newline.
std::string address_lines(const std::vector<PairingAddress>& addresses);

}  // namespace kelmora::remote_access
