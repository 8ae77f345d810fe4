/*
 * Turns a snapshot of environment settings into an AgentSettings value, or into an error that
 * names the setting it could not use. Each setting goes through one helper that trims it and
 * treats blank as unset, then through a word table, a decimal parser or the URL parser. The mode
 * is read first, because without it there is no agent and the rest is not looked at; it also
 * decides whether the URL or the port is read. Reading stops at the first value that is not
 * understood.
 */
#include "platform/simapp/agent_settings.hpp"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>

#include "text/ascii.hpp"

namespace kelmora::platform::simapp {
namespace {

// The match is exact and case-sensitive: `poll` is found, `Poll` gives none, which the callers
// below report as not understood.
template <class T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  for (const auto& [word, value] : table)
    if (word == name) return value;
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, AgentMode>, 3> kModes{
    {{"websocket", AgentMode::WebSocket}, {"poll", AgentMode::Poll}, {"ndjson", AgentMode::Ndjson}}};
// Serves both directions: words to values when the settings are read, and values to words in
// framework_name, so a new enumerator needs its row here.
constexpr std::array<std::pair<std::string_view, Framework>, 5> kFrameworks{{{"react-native", Framework::ReactNative},
                                                                             {"flutter", Framework::Flutter},
                                                                             {"swiftui", Framework::SwiftUI},
                                                                             {"tesselweaver", Framework::TesselWeaver},
                                                                             {"uikit", Framework::UIKit}}};
constexpr std::array<std::pair<std::string_view, Behaviour>, 5> kBehaviours{{{"normal", Behaviour::Normal},
                                                                             {"error", Behaviour::Error},
                                                                             {"no-result", Behaviour::NoResult},
                                                                             {"slow", Behaviour::Slow},
                                                                             {"silent", Behaviour::Silent}}};

// A value of nothing but blanks counts as unset, so its default applies. The result is a view, not
// a copy, so keep the snapshot alive while using it.
std::optional<std::string_view> setting(const env::Snapshot& settings, std::string_view name) {
  auto found = settings.find(name);
  if (found == settings.end()) return std::nullopt;
  std::string_view value = text::trim(found->second);
  if (value.empty()) return std::nullopt;
  return value;
}

error::Error not_understood(std::string_view name, std::string_view value) {
  return error::Error(std::string(name) + " is not understood: " + std::string(value));
}

//! `scheme://host:port/target` with the scheme required and the port defaulting to 80.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string_view scheme) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme() != scheme || !url->has_authority() || url->host().empty()) return std::nullopt;
  Endpoint out;
  // host_address() gives an IPv6 literal without its brackets: `[::1]` becomes `::1`.
  out.host = url->host_address();
  if (url->has_port()) {
    // Boost.URL also answers 0 for a port that does not fit 16 bits, so `:70000` is refused here
    // as well as `:0`.
    if (url->port_number() == 0) return std::nullopt;
    out.port = url->port_number();
  } else {
    out.port = 80;
  }
  out.target = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  if (out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

}  // namespace

// An explicit list is taken literally, so it can include Inspector.getInfo, which is spared only
// when no list was given.
bool AgentSettings::misbehaves_on(std::string_view method) const {
  if (behaviour == Behaviour::Normal) return false;
  if (!behaviour_methods) return method != "Inspector.getInfo";
  return behaviour_methods->contains(method);
}

std::string_view framework_name(Framework framework) {
  for (const auto& [word, value] : kFrameworks)
    if (value == framework) return word;
  return "uikit";
}

error::Result<std::optional<AgentSettings>> read_agent_settings(const env::Snapshot& settings) {
  auto mode_text = setting(settings, "KELMORA_INSPECTOR");
  // No agent is a success holding an empty optional, distinct from an error.
  if (!mode_text) return std::optional<AgentSettings>();
  AgentSettings out;
  auto mode = lookup(kModes, *mode_text);
  if (!mode) return not_understood("KELMORA_INSPECTOR", *mode_text);
  out.mode = *mode;
  if (auto text = setting(settings, "KELMORA_INSPECTOR_FRAMEWORK")) {
    auto framework = lookup(kFrameworks, *text);
    if (!framework) return not_understood("KELMORA_INSPECTOR_FRAMEWORK", *text);
    out.framework = *framework;
  }
  if (auto text = setting(settings, "KELMORA_INSPECTOR_BEHAVIOUR")) {
    auto behaviour = lookup(kBehaviours, *text);
    if (!behaviour) return not_understood("KELMORA_INSPECTOR_BEHAVIOUR", *text);
    out.behaviour = *behaviour;
  }
  if (auto text = setting(settings, "KELMORA_INSPECTOR_BEHAVIOUR_METHODS")) {
    // Created before the list is split, so a value of `,` leaves an empty set, and the behaviour
    // then applies to no method at all.
    out.behaviour_methods.emplace();
    std::string_view rest = *text;
    // `a, ,b` yields `a`, skips the blank piece, then yields `b`. At the last piece `comma` is
    // npos: substr takes all that is left and `rest` becomes empty, which ends the loop.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view method = text::trim(rest.substr(0, comma));
      if (!method.empty()) out.behaviour_methods->emplace(method);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (auto text = setting(settings, "KELMORA_INSPECTOR_DELAY_MS")) {
    auto ms = env::parse_unsigned_decimal(*text);
    // The longest delay accepted is one hour, 3,600,000 ms included.
    if (!ms || *ms > 3'600'000) return not_understood("KELMORA_INSPECTOR_DELAY_MS", *text);
    out.delay = std::chrono::milliseconds(*ms);
  }
  switch (out.mode) {
    case AgentMode::WebSocket: {
      const std::string_view url = setting(settings, "KELMORA_INSPECTOR_URL").value_or("ws://127.0.0.1:4310/api/inspector/connect");
      auto endpoint = parse_endpoint(url, "ws");
      if (!endpoint) return not_understood("KELMORA_INSPECTOR_URL", url);
      out.endpoint = std::move(*endpoint);
      break;
    }
    case AgentMode::Poll: {
      const std::string_view url = setting(settings, "KELMORA_INSPECTOR_URL").value_or("http://127.0.0.1:4310");
      auto endpoint = parse_endpoint(url, "http");
      if (!endpoint) return not_understood("KELMORA_INSPECTOR_URL", url);
      out.endpoint = std::move(*endpoint);
      break;
    }
    case AgentMode::Ndjson:
      if (auto text = setting(settings, "KELMORA_INSPECTOR_PORT")) {
        auto port = env::parse_unsigned_decimal(*text);
        // The range is checked before the narrowing cast, which would otherwise turn 65536 into 0.
        if (!port || *port == 0 || *port > 65535) return not_understood("KELMORA_INSPECTOR_PORT", *text);
        out.port = static_cast<std::uint16_t>(*port);
      }
      break;
  }
  return std::optional<AgentSettings>(std::move(out));
}

}  // namespace kelmora::platform::simapp
