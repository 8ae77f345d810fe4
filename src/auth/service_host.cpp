/*
 * Tells whether a request's Host header names this service. The header is normalized and split
 * into name and port, the port is checked, and the name is compared with fixed names and with
 * names from the configuration that were normalized the same way. normalize_host_text also serves
 * the origin comparison in access.cpp, so changing it affects both decisions.
 */
#include "auth/service_host.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "text/ascii.hpp"

namespace kelmora::auth {
namespace {

using text::trim;

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

//! IPv6 literals are written in brackets wherever a port may follow.
std::string bracketed(std::string_view name) {
  // "::1" becomes "[::1]", the form split_host leaves in a name; a name without a colon or already
  // in brackets stays as it is.
  if (!name.empty() && name.front() != '[' && name.find(':') != std::string_view::npos) return "[" + std::string(name) + "]";
  return std::string(name);
}

struct HostAndPort {
  std::string_view name;
  std::optional<std::string_view> port;
};

//! Splits "name[:port]" and "[v6][:port]"; an unbracketed text with several colons is refused.
std::optional<HostAndPort> split_host(std::string_view text) {
  // "[::1]:8080" splits into "[::1]" and "8080", brackets kept. Text after the bracket that does
  // not start with ":" is refused.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostAndPort{text, std::nullopt};
    if (rest.front() != ':') return std::nullopt;
    return HostAndPort{text.substr(0, close + 1), rest.substr(1)};
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return HostAndPort{text, std::nullopt};
  if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return HostAndPort{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::string normalize_host_text(std::string_view text) {
  return text::ascii_lower(strip_trailing_dots(trim(text)));
}

bool host_names_service(const config::Config& config, const http::Headers& headers) {
  auto header = headers.get_text("host");
  if (!header) return false;
  // The string must outlive host, whose views point into it.
  std::string text = normalize_host_text(*header);
  auto host = split_host(text);
  if (!host) return false;

  // Ports are compared as text, so "08080" does not match 8080, and "localhost:" has an empty port
  // that matches none, not even when the service is on 80.
  if (host->port) {
    if (*host->port != std::to_string(config.port)) return false;
  } else if (config.port != 80) {
    return false;
  }

  // Normalizing stripped dots only at the end of the whole text; in "localhost.:8080" the dot
  // before the port is removed here.
  std::string_view name = strip_trailing_dots(host->name);
  if (name.empty()) return false;

  for (std::string_view fixed : {"localhost", "127.0.0.1", "[::1]"})
    if (name == fixed) return true;
  const std::array<std::string, 4> own_names{
      normalize_host_text(bracketed(trim(config.advertise_host))),
      normalize_host_text(bracketed(config.bind.to_string())),
      normalize_host_text(config.host_name),
      config.host_name.empty() ? std::string() : normalize_host_text(config.host_name + ".local"),
  };
  // Blank settings normalize to empty text and are skipped; an empty host name also must not
  // produce a bare ".local".
  for (const auto& own : own_names)
    if (!own.empty() && own == name) return true;
  return false;
}

}  // namespace kelmora::auth
