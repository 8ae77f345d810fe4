/*
 * Builds the list of URLs for reaching the service and formats it as JSON or terminal lines.
 * service_addresses drives the work: it adds the local URL, then the advertised host, then what
 * the LAN and Tailscale detection find, and passes each through push_pairing_address, so the order
 * decides which kind a repeated URL keeps. LAN detection asks the kernel for a route, while
 * Tailscale detection reads the output of host tools. A detection that finds nothing leaves its
 * entry out and raises no error.
 */
#include "remote_access/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "remote_access/links.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::remote_access {
namespace {

constexpr std::string_view kDefaultPrimaryResolver = "1.1.1.1";
constexpr std::string_view kDefaultSecondaryResolver = "8.8.8.8";

// Refused (a loopback or unspecified local address) and ConnectFailed concern the target, so
// detect_lan_ip tries its second one. Failed means that the socket calls themselves went wrong,
// and ends the detection.
enum class Probe { Found, Refused, ConnectFailed, Failed };

// One route probe: a datagram socket connected to `target` port 80 (nothing is sent) and its
// local address read back.
Probe probe_route(std::string_view target, std::optional<net::IpAddress>& found) {
  fd::UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return Probe::Failed;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Address and port are zero here, which leaves the choice of both to the kernel.
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return Probe::Failed;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // inet_pton takes numeric IPv4 text only, so a host name ends here without a lookup. The copy
  // supplies the terminating NUL that a string_view need not have.
  if (::inet_pton(AF_INET, std::string(target).c_str(), &remote.sin_addr) != 1) return Probe::ConnectFailed;
  // Connecting a datagram socket makes the kernel pick a route and with it the source address that
  // getsockname reads below.
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return Probe::ConnectFailed;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return Probe::Failed;
  std::array<std::uint8_t, 4> octets{};
  // sin_addr is in network byte order, so its bytes are already the octets in written order.
  std::memcpy(octets.data(), &local.sin_addr, 4);
  auto address = net::IpAddress::v4(octets);
  if (address.is_unspecified() || address.is_loopback()) return Probe::Refused;
  found = address;
  return Probe::Found;
}

// A tool's standard output when it started and exited with status 0.
std::optional<std::string> tool_output(std::string_view tool, const std::vector<std::string>& args) {
  process::RunOptions options;
  options.stdin_text = std::string();
  auto program = platform::host_tool(tool);
  if (!program) return std::nullopt;
  auto output = process::run(*program, args, options);
  if (!output.ok() || !output->success()) return std::nullopt;
  return text::utf8_lossy(output->stdout_text);
}

std::optional<net::IpAddress> tailscale_address_of(std::string_view text) {
  auto address = net::IpAddress::parse(text);
  if (address && is_tailscale_address(*address)) return address;
  return std::nullopt;
}

}  // namespace

nlohmann::json to_json(const PairingAddress& address) {
  return nlohmann::json{{"kind", address.kind}, {"url", address.url}};
}

nlohmann::json to_json(const std::vector<PairingAddress>& addresses) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  auto list = nlohmann::json::array();
  for (const auto& address : addresses) list.push_back(to_json(address));
  return list;
}

void push_pairing_address(std::vector<PairingAddress>& list, std::string_view kind, std::string url) {
  // The first entry wins: when the advertised host is also the detected LAN address, the URL is
  // listed once, under the kind it was first given.
  for (const auto& entry : list)
    if (entry.url == url) return;
  list.push_back(PairingAddress{std::string(kind), std::move(url)});
}

std::string pairing_address_value(std::string_view url) {
  if (url.find("://") != std::string_view::npos) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (parsed && parsed->has_authority() && !parsed->encoded_authority().empty())
      return std::string(parsed->encoded_authority());
    return std::string(url);
  }
  auto authority = boost::urls::parse_authority(url);
  if (authority && !authority->buffer().empty()) return std::string(authority->buffer());
  return std::string(url);
}

bool is_tailscale_address(const net::IpAddress& address) {
  return address.is_v4() && address.bytes()[0] == 100 && address.bytes()[1] >= 64 && address.bytes()[1] <= 127;
}

std::string_view advertised_host_kind(std::string_view host) {
  auto address = net::IpAddress::parse(host);
  return address && is_tailscale_address(*address) ? kTailscaleAddress : kLanAddress;
}

std::vector<PairingAddress> service_addresses(const service::ServiceMetadata& metadata,
                                              const std::optional<std::string>& device) {
  std::vector<PairingAddress> list;
  push_pairing_address(list, kLocalAddress, ui_url_from_base(metadata.http_url, device));
  if (metadata.advertise_host) {
    const auto host = text::trim(*metadata.advertise_host);
    // These two spellings name the loopback host, which the local entry already covers. Another
    // advertised host is listed as configured, without the bind check that detected addresses go
    // through.
    if (!host.empty() && host != "127.0.0.1" && host != "localhost")
      push_pairing_address(list, advertised_host_kind(host),
                           ui_url_from_base(service_client::http_url_for_host(host, metadata.port), device));
  }
  // This machine's other addresses reach the service only where it listens: on every address,
  // or on that one. A service bound to loopback has none.
  const auto listens_on = [&](const net::IpAddress& address) {
    return metadata.bind.is_unspecified() || address == metadata.bind;
  };
  if (auto lan = detect_lan_ip(); lan && listens_on(*lan))
    push_pairing_address(list, kLanAddress, ui_url_from_base(service_client::http_url_for_host(lan->to_string(), metadata.port), device));
  if (auto tailscale = detect_tailscale_ip(); tailscale && listens_on(*tailscale))
    push_pairing_address(list, kTailscaleAddress,
                         ui_url_from_base(service_client::http_url_for_host(tailscale->to_string(), metadata.port), device));
  return list;
}

std::pair<std::string, std::string> lan_probe_targets() {
  if (auto setting = env::get("KELMORA_LAN_PROBE_TARGETS")) {
    const auto comma = setting->find(',');
    // Without a comma the setting is ignored and the defaults apply. The split is at the first
    // comma, so further ones stay in the second target, which the probe then cannot parse.
    if (comma != std::string::npos)
      return {std::string(text::trim(std::string_view(*setting).substr(0, comma))),
              std::string(text::trim(std::string_view(*setting).substr(comma + 1)))};
  }
  return {std::string(kDefaultPrimaryResolver), std::string(kDefaultSecondaryResolver)};
}

std::optional<net::IpAddress> detect_lan_ip() {
  const auto [primary, secondary] = lan_probe_targets();
  std::optional<net::IpAddress> found;
  switch (probe_route(primary, found)) {
    case Probe::Found:
      return found;
    case Probe::Failed:
      return std::nullopt;
    case Probe::Refused:
    case Probe::ConnectFailed:
      break;
  }
  // The second target is the last try, so every outcome but Found means no address.
  if (probe_route(secondary, found) == Probe::Found) return found;
  return std::nullopt;
}

std::optional<net::IpAddress> tailscale_ip_from_lines(std::string_view output) {
  std::size_t start = 0;
  // The bound is inclusive so that start may equal the size, as it does after a final newline;
  // that round sees an empty line, and start then moves past the size and ends the loop.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto address = tailscale_address_of(text::trim_unicode(line))) return address;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<net::IpAddress> tailscale_ip_from_tokens(std::string_view output) {
  std::size_t at = 0;
  while (at < output.size()) {
    while (at < output.size() && text::is_space(output[at])) ++at;
    std::size_t end = at;
    while (end < output.size() && !text::is_space(output[end])) ++end;
    if (end > at)
      if (auto address = tailscale_address_of(output.substr(at, end - at))) return address;
    at = end;
  }
  return std::nullopt;
}

std::optional<net::IpAddress> detect_tailscale_ip() {
  // The `ifconfig` fallback runs when this tool is not found, fails, or prints no address in the
  // range.
  if (auto output = tool_output("tailscale", {"ip", "-4"}))
    if (auto address = tailscale_ip_from_lines(*output)) return address;
  if (auto output = tool_output("ifconfig", {})) return tailscale_ip_from_tokens(*output);
  return std::nullopt;
}

std::string address_line(std::string_view label, std::string_view value) {
  // "LAN:" has 4 characters and gets 8 blanks before it, so the values of all known labels start
  // in the same column.
  return fmt::format("{:>12}   {}\n", label, value);
}

std::string_view address_label(std::string_view kind) {
  if (kind == kLocalAddress) return "Local:";
  if (kind == kLanAddress) return "LAN:";
  if (kind == kTailscaleAddress) return "Tailscale:";
  return "URL:";
}

std::string address_lines(const std::vector<PairingAddress>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += address_line(address_label(address.kind), address.url);
  return out;
}

}  // namespace kelmora::remote_access
