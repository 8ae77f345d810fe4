#pragma once
// The link from an emulated DevTools target to its app's in-app inspector agent: one callable
// that sends an agent method with its params and yields the agent's result or an error text.
// It is shared by the socket that made it and every call in flight, and never changes.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace kelmora::devtools {

using InspectorQueryDone = std::function<void(error::Result<nlohmann::json, std::string>)>;
using InspectorQuery = std::function<void(std::string method, nlohmann::json params, InspectorQueryDone)>;

}  // namespace kelmora::devtools
