#pragma once
// What a booted device offers for inspection: its running applications and the web pages each
// shows. The device host builds it from its scene; the daemon (inspector_daemon.hpp) reports it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelmora::platform::webinspector {

//! One web page: a web view on an app's current screen, or the browser's open page.
struct InspectablePage {
  std::string key;  //!< stable within its application ("<screen>/<element>"): keeps its page number
  std::string title;
  std::string url;
  //! The document body's nodes (page_document.hpp).
  nlohmann::json content = nlohmann::json::array();
  bool operator==(const InspectablePage&) const = default;
};

struct InspectableApplication {
  long pid = 0;  //!< its identifier is "PID:<pid>"
  std::string name;
  std::string bundle_id;
  bool active = false;  //!< in front
  std::vector<InspectablePage> pages = {};
  bool operator==(const InspectableApplication&) const = default;
};

//! The daemon's identifier of the application.
inline std::string application_identifier(long pid) { return "PID:" + std::to_string(pid); }

}  // namespace kelmora::platform::webinspector
