#include "platform/coresim/device_registry.hpp"

#include <map>
#include <mutex>

namespace kelmora::platform::coresim {
namespace {

struct Local {
  DeviceRecord record;
  std::weak_ptr<DeviceConnection> connection;
};

std::mutex& local_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Local, std::less<>>& locals() {
  static std::map<std::string, Local, std::less<>> m;
  return m;
}

}  // namespace

const char* state_name(DeviceState state) { return state == DeviceState::Booted ? "Booted" : "Shutdown"; }

std::vector<DeviceRecord> known_devices() {
  std::vector<DeviceRecord> out;
  std::lock_guard lock(local_mutex());
  for (const auto& [udid, local] : locals()) {
    if (!local.connection.expired()) out.push_back(local.record);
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
    std::lock_guard lock(local_mutex());
    if (auto found = locals().find(udid); found != locals().end()) {
      if (auto connection = found->second.connection.lock()) return connection;
    }
  }
  return error::Error("Unable to reach simulator " + std::string(udid) + ": it is not booted.");
}

namespace detail {

void register_local(const DeviceRecord& record, std::weak_ptr<DeviceConnection> connection) {
  std::lock_guard lock(local_mutex());
  locals().insert_or_assign(record.udid, Local{record, std::move(connection)});
}

void unregister_local(const std::string& udid) {
  std::lock_guard lock(local_mutex());
  locals().erase(udid);
}

}  // namespace detail
}  // namespace kelmora::platform::coresim
