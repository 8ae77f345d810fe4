#pragma once
// The DevTools protocol methods of an emulated target: one page, one frame, one execution
// context; the DOM is the app's view hierarchy, Runtime.evaluate runs as a script on the root
// view through the agent, and every method not in the table is acknowledged with {}.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/dom_cache.hpp"
#include "devtools/inspector_query.hpp"
#include "devtools/target_runtime.hpp"
#include "error/result.hpp"

namespace kelmora::devtools {

//! What one socket of an emulated target remembers between requests.
struct CdpState {
  DomCache dom;
  bool runtime_enabled = false;  //!< the execution context was announced
};

//! A method's result and the events it produced, in order.
struct CdpAnswer {
  nlohmann::json result;
  std::vector<nlohmann::json> events;
};
using CdpDone = std::function<void(error::Result<CdpAnswer, std::string>)>;

//! Answers `method`. Fails only with the error text of a DOM method whose refresh failed. The
//! state is used until `done` runs and must stay alive and unshared until then; the runtime is
//! read before the call returns.
void handle_cdp_method(CdpState& state, const ChromeDevToolsTargetRuntime& runtime,
                       std::shared_ptr<const InspectorQuery> agent, const std::string& method, nlohmann::json params,
                       CdpDone done);

//! The result of Runtime.evaluate: the trimmed "expression" evaluated on the first root view;
//! agent failures become exception details.
void runtime_evaluate(std::shared_ptr<const InspectorQuery> agent, nlohmann::json params,
                      std::function<void(nlohmann::json)> done);

}  // namespace kelmora::devtools
