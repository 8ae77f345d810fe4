/*
 * Merges two sources of devices: those registered by this process and those in the device set on
 * disk. Lookups go to the in-process entries first, then to the set, whose devices are reached
 * through cached host clients. One mutex guards both the local entries and the client cache; the
 * listing of the set on disk runs without it.
 */
#include "platform/coresim/device_registry.hpp"

#include <map>
#include <mutex>

#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"

namespace kelmora::platform::coresim {
namespace {

// The weak pointer leaves the lifetime of the device to its owner. Once that owner is gone the
// entry counts as absent, even before unregister_local is called.
struct Local {
  DeviceRecord record;
  std::weak_ptr<DeviceConnection> connection;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Local, std::less<>>& locals() {
  static std::map<std::string, Local, std::less<>> m;
  return m;
}
// Connections to device hosts, kept for the process (keyed by socket path, so a rebooted
// device gets a new connection); dropped once the host has gone.
std::map<std::string, std::shared_ptr<DeviceHostClient>, std::less<>>& hosts() {
  // Never deleted, so no client destructor, with its thread join, runs during static destruction
  // at exit.
  static auto* m = new std::map<std::string, std::shared_ptr<DeviceHostClient>, std::less<>>;
  return *m;
}

// An unreadable catalog or set gives an empty list, so in-process devices can still be found.
std::vector<DeviceRecord> set_devices() {
  auto catalog = load_device_catalog();
  if (!catalog.ok()) return {};
  auto listed = DeviceSet(default_device_set_path()).list(*catalog);
  return listed.ok() ? std::move(*listed) : std::vector<DeviceRecord>{};
}

}  // namespace

const char* state_name(DeviceState state) { return state == DeviceState::Booted ? "Booted" : "Shutdown"; }

std::vector<DeviceRecord> known_devices() {
  std::vector<DeviceRecord> out;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& [udid, local] : locals()) {
      if (!local.connection.expired()) out.push_back(local.record);
    }
  }
  for (auto& record : set_devices()) {
    bool seen = false;
    // An in-process record wins over one on disk: with A local and A and B in the set, the result
    // is the local A, then B.
    for (const auto& r : out) seen = seen || r.udid == record.udid;
    if (!seen) out.push_back(std::move(record));
  }
  return out;
}

std::optional<DeviceRecord> find_device(std::string_view udid) {
  for (auto& record : known_devices()) {
    if (record.udid == udid) return record;
  }
  return std::nullopt;
}

error::Result<std::shared_ptr<DeviceConnection>> connect_device(std::string_view udid) {
  {
    std::lock_guard lock(registry_mutex());
    if (auto found = locals().find(udid); found != locals().end()) {
      if (auto connection = found->second.connection.lock()) return connection;
    }
  }
  DeviceSet set(default_device_set_path());
  auto host = set.host(udid);
  if (!host) return error::Error("Unable to reach simulator " + std::string(udid) + ": it is not booted.");
  // Held across the connect, so two callers asking for the same host share one client instead of
  // each opening their own.
  std::lock_guard lock(registry_mutex());
  // Creates an empty entry for a new socket path. It remains if the connect fails, which is why
  // the pointer is tested before use.
  auto& cached = hosts()[host->socket];
  if (cached && cached->connected()) return std::shared_ptr<DeviceConnection>(cached);
  auto client = DeviceHostClient::connect(host->socket);
  if (!client.ok()) return std::move(client).error().context("Unable to reach simulator " + std::string(udid));
  cached = *client;
  return std::shared_ptr<DeviceConnection>(cached);
}

namespace detail {

void register_local(const DeviceRecord& record, std::weak_ptr<DeviceConnection> connection) {
  std::lock_guard lock(registry_mutex());
  // Registering a UDID again replaces both its record and its connection.
  locals().insert_or_assign(record.udid, Local{record, std::move(connection)});
}

void unregister_local(const std::string& udid) {
  std::lock_guard lock(registry_mutex());
  locals().erase(udid);
}

}  // namespace detail
}  // namespace kelmora::platform::coresim
