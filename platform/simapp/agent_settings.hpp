#pragma once
// The launch settings that make kelmora-simapp run a test inspector agent (the app's own
// environment, as `simctl launch` hands it `SIMCTL_CHILD_*` settings without the prefix):
//   KELMORA_INSPECTOR                   websocket | poll | ndjson (unset or empty: no agent)
//   KELMORA_INSPECTOR_URL               websocket: ws://HOST:PORT/PATH (default
//                                       ws://127.0.0.1:4310/api/inspector/connect);
//                                       poll: http://HOST:PORT (default http://127.0.0.1:4310)
//   KELMORA_INSPECTOR_PORT              ndjson: the port on 127.0.0.1 (default: the first free
//                                       of 47370-47402)
//   KELMORA_INSPECTOR_FRAMEWORK         react-native | flutter | swiftui | tesselweaver | uikit
//                                       (default uikit)
//   KELMORA_INSPECTOR_BEHAVIOUR         normal | error | no-result | slow | silent (default normal)
//   KELMORA_INSPECTOR_BEHAVIOUR_METHODS the methods the behaviour applies to, comma-separated
//                                       (default: every method but Inspector.getInfo, so the
//                                       agent is still found)
//   KELMORA_INSPECTOR_DELAY_MS          slow: how long an answer waits (default 12000, longer
//                                       than any time-out of the service)
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "env/settings.hpp"
#include "error/result.hpp"

namespace kelmora::platform::simapp {

enum class AgentMode { WebSocket, Poll, Ndjson };
enum class Framework { ReactNative, Flutter, SwiftUI, TesselWeaver, UIKit };
enum class Behaviour { Normal, Error, NoResult, Slow, Silent };

//! The fixed port range agents listen in and the service probes.
inline constexpr std::uint16_t kFirstAgentPort = 47370;
inline constexpr std::uint16_t kLastAgentPort = 47402;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string target;  //!< path and query, "/" at least
};

struct AgentSettings {
  AgentMode mode = AgentMode::WebSocket;
  Framework framework = Framework::UIKit;
  Behaviour behaviour = Behaviour::Normal;
  //! The methods the behaviour applies to; none means every method but Inspector.getInfo.
  std::optional<std::set<std::string, std::less<>>> behaviour_methods;
  std::chrono::milliseconds delay{12000};
  Endpoint endpoint;                  //!< websocket and poll
  std::optional<std::uint16_t> port;  //!< ndjson; none: the first free port of the range

  //! Whether the behaviour applies to `method`.
  bool misbehaves_on(std::string_view method) const;
};

//! The agent the settings ask for: none without KELMORA_INSPECTOR; an error naming the setting
//! whose value is not understood.
error::Result<std::optional<AgentSettings>> read_agent_settings(const env::Snapshot& settings);

//! The framework's source name ("react-native", "flutter", "swiftui", "tesselweaver", "uikit").
std::string_view framework_name(Framework framework);

}  // namespace kelmora::platform::simapp
