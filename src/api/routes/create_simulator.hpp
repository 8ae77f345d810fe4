#pragma once
// POST /api/simulators creates an iOS simulator (optionally with a paired watch) or an Android
// emulator, boots what it made and answers with the fresh inventory's values; GET
// /api/simulators/create-options tells which device types and runtimes can be created.
#include <optional>
#include <string>
#include <variant>

#include "android/android_management.hpp"
#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "json/schema.hpp"
#include "native/native_bridge.hpp"

namespace kelmora::api::routes {

struct CreatePairedWatchPayload {
  std::string name;
  std::string device_type_identifier;
  std::optional<std::string> runtime_identifier;
};

struct CreateSimulatorPayload {
  std::optional<std::string> platform;
  std::string name;
  std::string device_type_identifier;
  std::optional<std::string> runtime_identifier;
  std::optional<CreatePairedWatchPayload> paired_watch;
};

const json::Struct<CreatePairedWatchPayload>& json_schema(json::Tag<CreatePairedWatchPayload>);
const json::Struct<CreateSimulatorPayload>& json_schema(json::Tag<CreateSimulatorPayload>);

//! A validated iOS creation: trimmed texts, none of them read by the simulator tool as an option.
struct IosCreation {
  std::string name;
  std::string device_type_identifier;
  std::optional<std::string> runtime_identifier;
  std::optional<native::bridge::NativePairedWatchSpec> paired_watch;
};

using Creation = std::variant<IosCreation, android::AndroidEmulatorRequest>;

//! The payload checked and trimmed: `BadRequest` with the first problem found.
error::AppResult<Creation> creation_from_payload(const CreateSimulatorPayload& payload);

void create_simulator(const AppState& state, http::Request request, http::Responder respond);
void simulator_create_options(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
