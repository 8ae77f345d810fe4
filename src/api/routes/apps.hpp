#pragma once
// POST /api/simulators/{udid}/install, /install-upload and /uninstall: apps onto and off a
// device. Every request first forgets the device's accessibility snapshots; a successful iOS
// install or removal warms them again in the background. Uploads are kept
// in a private per-user directory only until their install attempt is over.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct InstallPayload {
  std::string app_path;
};
struct UninstallPayload {
  std::string bundle_id;
};

//! Forgets the device's snapshots, installs the app at `path` on it and, when that worked,
//! starts the accessibility warm-up.
void install_app_path(const AppState& state, std::string udid, std::string path,
                      std::function<void(error::AppResult<void>)> done);

void install_app(const AppState& state, http::Request request, http::Responder respond);
//! The install upload's body goes straight to a private upload file as it arrives.
std::shared_ptr<http::BodySink> upload_body_sink(const AppState& state, const http::Request& head);
void upload_install_app(const AppState& state, http::Request request, http::Responder respond);
void uninstall_app(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
