#pragma once
// The life of a launched app process: it runs until SIGTERM or SIGINT, or until its device
// shuts down (the device's host record goes), with its inspector agent when it has one. On
// the way out the agent closes what it holds (a WebSocket with a close frame, its listener).
#include <filesystem>

#include "platform/simapp/agent_core.hpp"

namespace kelmora::platform::simapp {

//! Blocks until the app ends; `agent` may be null. Returns the exit status.
int run_app(const std::filesystem::path& device_dir, const AgentCore* agent);

}  // namespace kelmora::platform::simapp
