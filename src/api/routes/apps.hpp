#pragma once
// POST /api/simulators/{udid}/install, /install-upload and /uninstall: apps onto and off a
// device. Every request first forgets the device's accessibility snapshots. Uploads are kept
// in a private per-user directory only until their install attempt is over.
#include <filesystem>
#include <functional>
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

//! The upload name reduced to a safe file name (path cut, characters kept or mapped, leading
//! dots and ".." runs removed, long names cut to 140 bytes keeping the extension); empty when
//! nothing usable is left.
std::string uploaded_app_stored_name(std::string_view raw_name);

//! The directory uploads are stored in: "uploads" in the per-user private directory of the
//! service, both made 0700 and checked to be ours.
std::filesystem::path upload_directory();

//! Writes `bytes` to a new file (exclusive create, never following a link, a random part in its
//! name) in the upload directory. Blocking.
error::AppResult<std::filesystem::path> write_uploaded_app_file(std::string_view stored_name, std::string_view bytes);

//! Forgets the device's snapshots, then installs the app at `path` on it.
void install_app_path(const AppState& state, std::string udid, std::string path,
                      std::function<void(error::AppResult<void>)> done);

void install_app(const AppState& state, http::Request request, http::Responder respond);
void upload_install_app(const AppState& state, http::Request request, http::Responder respond);
void uninstall_app(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
