/*
 * Builds the settings the service runs with. Config::create starts from the caller's options,
 * fills in the advertised address and the access token where they are absent, and derives a host
 * name and host id from the machine. The id is a hash of the platform UUID that `ioreg` prints or,
 * failing that, of the host name, so the name has to be settled before the id is computed. The
 * server kind functions map each kind to its words and read one of the two spellings back.
 */
#include "config/config.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>

#include "auth/token.hpp"
#include "env/settings.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::config {

std::string_view server_kind_word(ServerKind kind) {
  switch (kind) {
    case ServerKind::LaunchAgent: return "launch-agent";
    case ServerKind::Workspace: return "workspace";
    case ServerKind::Foreground: return "foreground";
    case ServerKind::Standalone: return "standalone";
  }
  // Reached only by a value outside the enumerators, since every named kind returns from the
  // switch.
  return "standalone";
}

// Differs from the word for LaunchAgent alone. The parser below compares with the word, so
// "launchAgent" does not read back as a kind.
std::string_view server_kind_label(ServerKind kind) {
  return kind == ServerKind::LaunchAgent ? "launchAgent" : server_kind_word(kind);
}

std::optional<ServerKind> parse_server_kind_word(std::string_view word) {
  // Tries each kind's own word, compared exactly. A new enumerator has to join this list too, or
  // its word will not parse.
  for (auto kind : {ServerKind::LaunchAgent, ServerKind::Workspace, ServerKind::Foreground, ServerKind::Standalone})
    if (server_kind_word(kind) == word) return kind;
  return std::nullopt;
}

namespace detail {
namespace {

using text::ascii_lower;
using text::is_space;
using text::trim;

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so that byte 0x3f becomes "3f"; the 32 bytes of SHA-256 give 64
    // characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string normalize_host_name(std::optional<std::string_view> system_name) {
  if (!system_name || !text::is_valid_utf8(*system_name)) return "localhost";
  std::string_view name = trim(*system_name);
  // Suffixes can be stacked, so stripping repeats until neither matches: "studio.local." loses the
  // dot, then ".local", and leaves "studio".
  for (;;) {
    if (name.size() >= 6 && name.substr(name.size() - 6) == ".local") name.remove_suffix(6);
    else if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    else break;
  }
  // Without a dot, find returns npos and the whole name stays; "mac.lan" becomes "mac".
  name = name.substr(0, name.find('.'));
  return name.empty() ? "localhost" : std::string(name);
}

std::optional<std::string> parse_platform_uuid(std::string_view output) {
  static constexpr std::string_view key = "\"IOPlatformUUID\"";
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    // The search starts behind the key, so an earlier '=' on the line is not mistaken for the
    // separator.
    auto eq = line.find('=', at + key.size());
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    value = trim(value);
    std::size_t word_end = 0;
    while (word_end < value.size() && !is_space(value[word_end])) ++word_end;
    value = value.substr(0, word_end);
    // An empty value counts as not found and the scan goes on; returning it would make host_id
    // hash the bare prefix, the same on every such machine.
    if (value.empty()) continue;
    return ascii_lower(value);
  }
  return std::nullopt;
}

std::string host_id(const std::optional<std::string>& uuid, std::string_view host_name) {
  // The prefixes keep the two sources apart: a host name that looks like a UUID does not hash to
  // that UUID's id.
  std::string source = uuid ? "ioplatformuuid:" + *uuid : "hostname:" + ascii_lower(trim(host_name));
  return sha256_hex(source).substr(0, 16);
}

}  // namespace detail

error::Result<Config> Config::create(const Options& options) {
  Config config;
  if (options.advertise_host) config.advertise_host = *options.advertise_host;
  else if (options.bind.is_unspecified()) config.advertise_host = "127.0.0.1";
  else config.advertise_host = options.bind.to_string();

  std::array<char, 256> buffer{};
  std::optional<std::string_view> system_name;
  // The zeroed buffer and the byte held back keep the name terminated even when it is cut to fit.
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) system_name = std::string_view(buffer.data());
  config.host_name = detail::normalize_host_name(system_name);

  std::optional<std::string> uuid;
  auto ioreg = process::run(platform::host_path("/usr/sbin/ioreg").string(), {"-rd1", "-c", "IOPlatformExpertDevice"},
                            {.stdin_text = {}, .timeout = std::chrono::seconds(10)});
  // A failed run or exit leaves `uuid` empty, and the id then follows the host name.
  if (ioreg.ok() && ioreg->success()) uuid = detail::parse_platform_uuid(ioreg->stdout_text);
  config.host_id = detail::host_id(uuid, config.host_name);

  if (options.access_token) {
    config.access_token = *options.access_token;
  } else {
    auto token = auth::generate_access_token();
    if (!token.ok()) return std::move(token).error();
    config.access_token = std::move(*token);
  }
  config.pairing_code = options.pairing_code;
  config.client_root = options.client_root;
  config.video_codec = options.video_codec;
  config.port = options.port;
  config.bind = options.bind;
  config.low_latency = options.low_latency;
  config.server_kind = options.server_kind;
  return config;
}

}  // namespace kelmora::config
