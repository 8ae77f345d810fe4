#pragma once
// The one check of the device a device route names: the id must be in the inventory (iOS or
// Android), and a route that drives the device needs it booted. The router runs it before every
// route whose path holds a `udid`, so handlers see only devices that exist.
#include <functional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"

namespace kelmora::api::routes {

//! What a device route needs of its device.
enum class DeviceNeed {
  //! no check: the route reaches in-app inspector agents and inspector sockets by the id alone
  Unchecked,
  Known,          //!< listed in the inventory
  Booted,         //!< listed and booted
  BootedIos,      //!< listed; an iOS simulator also booted (the route serves Android otherwise)
  BootedAndroid,  //!< listed; an Android emulator also booted
};

using DeviceCheckDone = std::function<void(error::AppResult<void>)>;

//! Success when the device of `id` meets `need`; otherwise the errors of native/device_errors.hpp.
//! An iOS id that begins with "-" is refused as malformed (`BadRequest`). An iOS id is looked up
//! in the cached inventory first and, when that list lacks it or shows it not booted, in a fresh
//! one, so a device created or booted a moment ago is not refused; a listing that fails passes its
//! error on. An Android id is looked up among the AVDs and the running emulators. `done` runs
//! once: at once (from the cache), or later on another thread.
void check_device(const AppState& state, std::string id, DeviceNeed need, DeviceCheckDone done);

}  // namespace kelmora::api::routes
