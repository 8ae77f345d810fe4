#pragma once
// What the test inspector agent answers, whatever carries it: requests {"id","method","params"}
// in, replies {"id","result"} (or {"id","error"}, or {"id"} alone) out, as the launch settings'
// behaviour says.
//   Inspector.getInfo  the agent's info: processIdentifier, protocolVersion "1",
//                      bundleIdentifier, bundleName, coordinateSpace and the framework's
//                      availability keys
//   Runtime.ping       {}
//   View.getHierarchy  {"roots", "source", "coordinateSpace"}: the current screen in the
//                      framework's shape (framework_trees.hpp); params "includeHidden",
//                      "maxDepth", and "source": "uikit" for the UIKit view hierarchy
//   View.get, View.getProperties, View.listActions, View.setProperty, View.perform,
//   View.evaluateScript
//                      {"method", "params"}: an echo
//   anything else      {"message": "Unknown inspector method …."} as the error
#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/simapp/agent_settings.hpp"
#include "platform/simapp/app_screen.hpp"

namespace kelmora::platform::simapp {

class AgentCore {
 public:
  //! `screen` gives the app's current application node (app_screen.hpp).
  using ScreenSource = std::function<nlohmann::json()>;
  AgentCore(AgentSettings settings, AppIdentity app, ScreenSource screen);

  const AgentSettings& settings() const { return settings_; }
  const AppIdentity& app() const { return app_; }

  //! The agent's info object (the result of Inspector.getInfo and the ready event's params).
  nlohmann::json info() const;
  //! {"method": "Inspector.ready", "params": info}
  nlohmann::json ready_event() const;

  struct Answer {
    std::optional<nlohmann::json> reply;  //!< none: never answered
    std::chrono::milliseconds delay{0};   //!< how long the reply waits before it is sent
  };
  //! The answer to one message; a message that is not a request (no integer "id" of 0 or more,
  //! no string "method") gets none.
  Answer answer(const nlohmann::json& message) const;

 private:
  nlohmann::json result_of(const std::string& method, const nlohmann::json& params) const;

  AgentSettings settings_;
  AppIdentity app_;
  ScreenSource screen_;
};

}  // namespace kelmora::platform::simapp
