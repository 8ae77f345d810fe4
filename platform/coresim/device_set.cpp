/*
 * Keeps the device set as plain files under one root: each device has a directory named by its
 * UDID with device.plist and, while a host serves it, host.json; pairs.json lists watch and phone
 * pairs. Listing and lookup build records from the plist and the catalog, but take the booted
 * state from host(), which probes the recorded process and socket. The plist's own state value is
 * written and not consulted. Changes to device.plist and pairs.json are made while holding a
 * SetLock, and files are replaced whole by a rename.
 */
#include "platform/coresim/device_set.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "platform/coresim/set_lock.hpp"
#include "platform/coresim/stamped_file.hpp"
#include "platform/plist_strings.hpp"
#include "process/child.hpp"
#include "random/uuid.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// Writes beside the target and renames over it, so a reader finds the old content or the new,
// never a half-written file. The temporary name is fixed, so two writers of the same path must not
// run at once.
error::Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  auto temporary = path;
  temporary += ".tmp";
  {
    // The inner block ends before the rename so that the stream is flushed and closed by then.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return error::Error("Unable to write " + temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return error::system_error(ec.value(), "replace " + path.string());
  return {};
}

// Only a dictionary at the root is accepted, because callers look up keys in it directly. The
// caller owns the tree through the returned pointer; a root of another type is freed here.
error::Result<PlistPtr> read_plist(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error::Error("Unable to read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    return error::Error(path.string() + " is not a property list dictionary");
  }
  return PlistPtr(root, &plist_free);
}

error::Status write_plist(const std::filesystem::path& path, plist_t dict) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  if (!xml) return error::Error("Unable to encode " + path.string());
  // Copied so that the buffer allocated by libplist can be freed before the write, which may fail.
  std::string bytes(xml, length);
  free(xml);
  return write_file_atomically(path, bytes);
}

// Missing keys become empty strings. A device type the catalog does not know leaves the size at 0
// by 0, the scale at 1 and the family empty. The state stays Shutdown until the caller sets it
// from host().
DeviceRecord record_from(plist_t dict, const DeviceCatalog& catalog) {
  DeviceRecord r;
  r.udid = plist_dict_string(dict, "UDID").value_or("");
  r.name = plist_dict_string(dict, "name").value_or("");
  r.device_type_identifier = plist_dict_string(dict, "deviceType").value_or("");
  r.runtime_identifier = plist_dict_string(dict, "runtime").value_or("");
  r.last_booted_at = plist_dict_string(dict, "lastBootedAt").value_or("");
  if (const auto* type = catalog.device_type(r.device_type_identifier)) {
    r.device_type_name = type->name;
    r.family = type->family;
    r.width = type->width;
    r.height = type->height;
    r.scale = type->scale;
    r.home_button = type->home_button;
  }
  if (const auto* runtime = catalog.runtime(r.runtime_identifier)) r.runtime_name = runtime->name;
  return r;
}

}  // namespace

// An empty variable counts as unset. KELMORA_DEVICE_SET is used as it stands, while the others get
// a suffix: XDG_DATA_HOME=/data gives /data/kelmora/simulated/Devices. Without HOME the set goes
// below /tmp.
std::filesystem::path default_device_set_path() {
  if (auto set = env::get("KELMORA_DEVICE_SET"); set && !set->empty()) return *set;
  if (auto data = env::get("XDG_DATA_HOME"); data && !data->empty()) {
    return std::filesystem::path(*data) / "kelmora/simulated/Devices";
  }
  auto home = env::get("HOME");
  return std::filesystem::path(home && !home->empty() ? *home : "/tmp") / ".local/share/kelmora/simulated/Devices";
}

// The value becomes a directory name under the root, so '/' and '.' are refused: neither ".." nor
// "a/b" can lead to another directory. The form is otherwise looser than a UUID, with 1 to 64
// letters, digits or hyphens.
bool valid_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 64) return false;
  return std::all_of(udid.begin(), udid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

bool process_running(long pid) { return process::running(pid); }

error::Result<std::string> new_udid() {
  auto udid = random::random_uuid();
  if (!udid.ok()) return std::move(udid).error().context("choose a device identifier");
  return udid;
}

error::Result<std::vector<DeviceRecord>> DeviceSet::list(const DeviceCatalog& catalog) const {
  std::vector<DeviceRecord> out;
  std::error_code ec;
  // A set that was never created is an empty list, not an error.
  if (!std::filesystem::exists(root_, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    auto plist = read_plist(entry.path() / "device.plist");
    if (!plist.ok()) continue;
    auto record = record_from(plist->get(), catalog);
    // A directory whose name differs from the UDID inside it, such as a copied device, is skipped;
    // otherwise the same UDID could be listed twice.
    if (record.udid != entry.path().filename().string()) continue;
    record.state = host(record.udid) ? DeviceState::Booted : DeviceState::Shutdown;
    out.push_back(std::move(record));
  }
  if (ec) return error::system_error(ec.value(), "list device set " + root_.string());
  // The UDID breaks ties, so devices sharing a name keep the same order from call to call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::tie(a.name, a.udid) < std::tie(b.name, b.udid); });
  return out;
}

error::Result<DeviceRecord> DeviceSet::find(std::string_view udid, const DeviceCatalog& catalog) const {
  if (!valid_udid(udid)) return error::Error("Invalid device: " + std::string(udid));
  auto plist = read_plist(device_dir(udid) / "device.plist");
  if (!plist.ok()) return error::Error("Invalid device: " + std::string(udid));
  auto record = record_from(plist->get(), catalog);
  // The comparison is exact, including case, which matters where the file system would open the
  // directory under another spelling.
  if (record.udid != udid) return error::Error("Invalid device: " + std::string(udid));
  record.state = host(udid) ? DeviceState::Booted : DeviceState::Shutdown;
  return record;
}

error::Result<DeviceRecord> DeviceSet::create(const std::string& name, const DeviceType& type,
                                              const Runtime& runtime) const {
  if (name.empty()) return error::Error("A device needs a name.");
  SetLock lock(root_);
  auto chosen = new_udid();
  if (!chosen.ok()) return std::move(chosen).error();
  const std::string udid = std::move(*chosen);
  auto dir = device_dir(udid);
  std::error_code ec;
  // Also creates the device directory itself, which has to exist before the plist can be written
  // into it.
  std::filesystem::create_directories(dir / "data", ec);
  if (ec) return error::system_error(ec.value(), "create " + dir.string());
  PlistPtr dict(plist_new_dict(), &plist_free);
  // The dictionary takes ownership of each new node, so freeing it through PlistPtr releases them
  // all.
  plist_dict_set_item(dict.get(), "UDID", plist_new_string(udid.c_str()));
  plist_dict_set_item(dict.get(), "name", plist_new_string(name.c_str()));
  plist_dict_set_item(dict.get(), "deviceType", plist_new_string(type.identifier.c_str()));
  plist_dict_set_item(dict.get(), "runtime", plist_new_string(runtime.identifier.c_str()));
  // The same value set_state writes for Shutdown.
  plist_dict_set_item(dict.get(), "state", plist_new_uint(1));
  // If this fails, the directory stays behind without a plist, and list passes over it.
  KELMORA_TRY(write_plist(dir / "device.plist", dict.get()));
  DeviceRecord r;
  r.udid = udid;
  r.name = name;
  r.device_type_identifier = type.identifier;
  r.device_type_name = type.name;
  r.runtime_identifier = runtime.identifier;
  r.runtime_name = runtime.name;
  r.family = type.family;
  r.width = type.width;
  r.height = type.height;
  r.scale = type.scale;
  r.home_button = type.home_button;
  return r;
}

error::Status DeviceSet::set_state(std::string_view udid, DeviceState state) const {
  if (!valid_udid(udid)) return error::Error("Invalid device: " + std::string(udid));
  // Taken before the read, so that no other holder of the lock can change the plist between
  // reading it and writing it back.
  SetLock lock(root_);
  auto path = device_dir(udid) / "device.plist";
  auto plist = read_plist(path);
  if (!plist.ok()) return std::move(plist).error();
  plist_dict_set_item(plist->get(), "state", plist_new_uint(state == DeviceState::Booted ? 3 : 1));
  // Only booting touches the stamp, so a shutdown keeps the time of the last boot. It is in UTC,
  // and its 20 characters and NUL fit the buffer.
  if (state == DeviceState::Booted) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    plist_dict_set_item(plist->get(), "lastBootedAt", plist_new_string(stamp));
  }
  return write_plist(path, plist->get());
}

namespace {

// Whether a listener takes connections at `path`. A host that is gone, or whose process is still
// ending (its sockets already closed, so its clients have seen it go), refuses them, though its
// socket file stays and its process may still be counted as running.
bool socket_listens(const std::string& path) {
  // Answers false only when the connection is refused or the path is gone; in any other doubt it
  // answers true. The socket is non-blocking, so a host with a full backlog does not stall the
  // caller and, failing with EAGAIN, still counts as listening. A successful probe is a real
  // connection, which the host sees close without a byte.
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;  // too long to check: the record decides
  address.sun_family = AF_UNIX;
  // The address was zeroed and the path is shorter than the array, so a terminating NUL remains.
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  return rc == 0 || (error != ECONNREFUSED && error != ENOENT);
}

}  // namespace

std::optional<HostInfo> DeviceSet::host(std::string_view udid) const {
  if (!valid_udid(udid)) return std::nullopt;
  const auto text = read_stamped_file(device_dir(udid) / "host.json");
  if (!text) return std::nullopt;
  try {
    auto doc = kelmora::json::parse_nlohmann(*text);
    // The pid, socket and surface are required, and a record lacking one counts as no host;
    // inspectorSocket may be absent. A running pid alone proves little, since the number may have
    // passed to another process, so the socket is tested as well.
    HostInfo info{doc.at("pid"), doc.at("socket"), doc.at("surface"), doc.value("inspectorSocket", "")};
    // A host that crashed leaves its record behind: it counts only while it runs.
    if (!process_running(info.pid) || !std::filesystem::exists(info.socket) || !socket_listens(info.socket))
      return std::nullopt;
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The device directory must already exist, as the write does not create it. An empty inspector
// socket is left out of the file and reads back as empty.
error::Status DeviceSet::write_host(std::string_view udid, const HostInfo& info) const {
  if (!valid_udid(udid)) return error::Error("Invalid device: " + std::string(udid));
  nlohmann::json doc{{"pid", info.pid}, {"socket", info.socket}, {"surface", info.surface}};
  if (!info.inspector_socket.empty()) doc["inspectorSocket"] = info.inspector_socket;
  return write_file_atomically(device_dir(udid) / "host.json", kelmora::json::dump(doc) + "\n");
}

void DeviceSet::remove_host(std::string_view udid) const {
  if (!valid_udid(udid)) return;
  // The error is dropped: a record already gone is the wanted result, and one left behind is
  // ignored by host() once its process has ended.
  std::error_code ec;
  std::filesystem::remove(device_dir(udid) / "host.json", ec);
}

namespace {

std::vector<DevicePair> read_pairs(const std::filesystem::path& path) {
  std::vector<DevicePair> out;
  std::ifstream in(path);
  if (!in) return out;
  try {
    const auto doc = kelmora::json::parse_nlohmann(in);
    for (const auto& entry : doc.at("pairs"))
      out.push_back({entry.at("identifier").get<std::string>(), entry.at("watch").get<std::string>(),
                     entry.at("phone").get<std::string>()});
  } catch (const nlohmann::json::exception&) {
    // Entries read before the bad one are discarded too, so the result is the whole list or
    // nothing.
    out.clear();
  }
  return out;
}

}  // namespace

error::Result<std::vector<DevicePair>> DeviceSet::pairs() const { return read_pairs(root_ / "pairs.json"); }

error::Result<std::string> DeviceSet::pair(std::string_view watch, std::string_view phone,
                                          const DeviceCatalog& catalog) const {
  auto watch_record = find(watch, catalog);
  if (!watch_record.ok()) return std::move(watch_record).error();
  auto phone_record = find(phone, catalog);
  if (!phone_record.ok()) return std::move(phone_record).error();
  if (watch_record->family != "Apple Watch") return error::Error(std::string(watch) + " is not a watch.");
  if (phone_record->family != "iPhone") return error::Error(std::string(phone) + " is not a phone.");
  // Held from reading the pairs to replacing the file, so two calls cannot both find the watch
  // free and then overwrite each other's entry.
  SetLock lock(root_);
  auto all = read_pairs(root_ / "pairs.json");
  for (const auto& existing : all) {
    // Only the watch has to be unpaired: one phone may appear in several pairs, but a watch in
    // just one.
    if (existing.watch_udid == watch) return error::Error(std::string(watch) + " is already paired.");
  }
  auto identifier = new_udid();
  if (!identifier.ok()) return std::move(identifier).error();
  all.push_back({std::move(*identifier), std::string(watch), std::string(phone)});
  nlohmann::json doc{{"pairs", nlohmann::json::array()}};
  for (const auto& p : all)
    doc["pairs"].push_back({{"identifier", p.identifier}, {"watch", p.watch_udid}, {"phone", p.phone_udid}});
  KELMORA_TRY(write_file_atomically(root_ / "pairs.json", kelmora::json::dump(doc, kelmora::json::InvalidUtf8::fail, 2) + "\n"));
  // The new pair was appended last, so this is the identifier just chosen.
  return all.back().identifier;
}

}  // namespace kelmora::platform::coresim
