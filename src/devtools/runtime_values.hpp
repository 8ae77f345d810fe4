#pragma once
// The DevTools protocol records an emulated target answers with: remote objects of JSON values,
// the properties of a DOM node, a failed evaluation, and the one execution context, frame and
// target of the emulated page. Pure functions of their arguments.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "devtools/dom_cache.hpp"
#include "devtools/target_runtime.hpp"

namespace kelmora::devtools {

//! The Runtime.RemoteObject of a plain value (no object id: it is sent by value).
nlohmann::json remote_object(const nlohmann::json& value);
//! Runtime.getProperties for an objectId "node:{id}": the members of the node's agent record;
//! empty lists for any other object id.
nlohmann::json runtime_get_properties(const DomCache& dom, const nlohmann::json& params);
//! The answer of a Runtime.evaluate that failed with `message`.
nlohmann::json exception_result(std::string_view message);
nlohmann::json execution_context(const ChromeDevToolsTargetRuntime& runtime);
nlohmann::json frame(const ChromeDevToolsTargetRuntime& runtime);
nlohmann::json target_info(const ChromeDevToolsTargetRuntime& runtime);
//! The string "inspectorId" (else "id", when that is absent) of the hierarchy's first root.
std::optional<std::string> first_inspector_id(const nlohmann::json& hierarchy);

}  // namespace kelmora::devtools
