#pragma once
// The device set on disk: one directory per device, `<UDID>/device.plist` (XML property list:
// "UDID", "name", "deviceType", "runtime", "state" (1 shutdown, 3 booted), "lastBootedAt"),
// `<UDID>/data/`, and while booted `<UDID>/host.json` written by the device host ({"pid",
// "socket", "surface", "inspectorSocket"}). Writers hold an exclusive lock on `<set>/.lock`. The xcrun simctl
// stand-in, the device host and platform/coresim all read and write it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/coresim/device_record.hpp"
#include "platform/coresim/device_types.hpp"

namespace kelmora::platform::coresim {

//! The setting KELMORA_DEVICE_SET, else $XDG_DATA_HOME/kelmora/simulated/Devices, else
//! $HOME/.local/share/kelmora/simulated/Devices.
std::filesystem::path default_device_set_path();

//! What the device host publishes while it runs.
struct HostInfo {
  long pid = 0;
  std::string socket;   //!< Unix socket path
  std::string surface;  //!< shared-memory name of the screen surface
  std::string inspector_socket = {};  //!< the WebKit remote-inspector daemon's Unix socket, if it runs
};

//! A watch paired with a phone (`<set>/pairs.json`).
struct DevicePair {
  std::string identifier;  //!< upper-case UUID
  std::string watch_udid;
  std::string phone_udid;
};

class DeviceSet {
 public:
  explicit DeviceSet(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path device_dir(std::string_view udid) const { return root_ / std::string(udid); }

  //! Every device whose device.plist reads, ordered by name then UDID; booted when its host
  //! runs. Device-type details come from `catalog`.
  error::Result<std::vector<DeviceRecord>> list(const DeviceCatalog& catalog) const;
  error::Result<DeviceRecord> find(std::string_view udid, const DeviceCatalog& catalog) const;

  //! A new shut-down device with a fresh upper-case UDID.
  error::Result<DeviceRecord> create(const std::string& name, const DeviceType& type, const Runtime& runtime) const;
  //! Writes the state (and lastBootedAt when booted) into device.plist.
  error::Status set_state(std::string_view udid, DeviceState state) const;

  //! The running host of `udid`: host.json read and its process alive; else none.
  std::optional<HostInfo> host(std::string_view udid) const;
  error::Status write_host(std::string_view udid, const HostInfo& info) const;
  void remove_host(std::string_view udid) const;

  //! Every watch-and-phone pair, in the order they were made.
  error::Result<std::vector<DevicePair>> pairs() const;
  //! Pairs `watch` (an Apple Watch device) with `phone` (an iPhone device); the new pair's id.
  //! Errors: "Invalid device: …", "… is not a watch.", "… is not a phone.", "… is already paired.".
  error::Result<std::string> pair(std::string_view watch, std::string_view phone, const DeviceCatalog& catalog) const;

 private:
  std::filesystem::path root_;
};

//! Whether `udid` can name a device directory: 1 to 64 letters, digits and "-" (so that no
//! UDID from outside can reach another path).
bool valid_udid(std::string_view udid);

//! Whether process `pid` runs (an exited process awaiting its reaper does not).
bool process_running(long pid);

//! A new random (version 4) UUID in upper case; fails only without a random source.
error::Result<std::string> new_udid();

}  // namespace kelmora::platform::coresim
