/*
 * Turns a simulated APK into an installed app bundle, and stops or names the activities of apps
 * already on the device. read_apk checks the archive and fills an Apk without touching the device.
 * install_apk then builds a bundle from that value and the source file in a staging directory,
 * stops the old process and hands the bundle over for installation. The manifest copy stored there
 * is what launcher_activity reads back later. stop_app changes the device's shared state under its
 * lock.
 */
#include "platform/tools/android/apk.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <plist/plist.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "paths/state_dirs.hpp"
#include "process/child.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::android {
namespace {

namespace apps = devicehost::apps;

// 4 MiB, or 4194304 bytes, compared with the size an entry declares before its content is read
// into memory.
constexpr la_int64_t kMaxEntry = 4 << 20;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A missing key, a value that is not a string and an empty string all give the fallback. read_apk
// uses this for the required package: it passes "" and then tests for empty.
std::string text_of(const nlohmann::json& doc, const char* key, const std::string& fallback) {
  auto found = doc.find(key);
  return found != doc.end() && found->is_string() && !found->get<std::string>().empty() ? found->get<std::string>()
                                                                                         : fallback;
}

// A directory name from the label: no slashes, no leading dot.
std::string bundle_name(const std::string& label) {
  // "A/B" becomes "A_B", ".hidden" becomes "App.hidden" and an empty label becomes "App", so the
  // result is always a single visible path component.
  std::string out;
  for (char c : label) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.empty() || out[0] == '.') out = "App" + out;
  return out;
}

// Each item set or appended passes to its container, so freeing `dict` releases the whole tree.
// `name` is the cleaned directory name, while the label is stored as written.
error::Status write_info_plist(const std::filesystem::path& path, const Apk& apk, const std::string& name) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(apk.package.c_str()));
  plist_dict_set_item(dict, "CFBundleName", plist_new_string(apk.label.c_str()));
  plist_dict_set_item(dict, "CFBundleDisplayName", plist_new_string(apk.label.c_str()));
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(name.c_str()));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(apk.version_name.c_str()));
  if (!apk.schemes.empty()) {
    plist_t schemes = plist_new_array();
    for (const auto& scheme : apk.schemes) plist_array_append_item(schemes, plist_new_string(scheme.c_str()));
    plist_t type = plist_new_dict();
    plist_dict_set_item(type, "CFBundleURLSchemes", schemes);
    plist_t types = plist_new_array();
    plist_array_append_item(types, type);
    plist_dict_set_item(dict, "CFBundleURLTypes", types);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  plist_free(dict);
  if (xml == nullptr) return error::Error("Unable to write the app's Info.plist");
  std::ofstream(path, std::ios::binary).write(xml, length);
  std::free(xml);
  return {};
}

}  // namespace

error::Result<Apk> read_apk(const std::filesystem::path& path) {
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 16384) != ARCHIVE_OK)
    return error::Error("not a zip archive");
  Apk apk;
  bool manifest = false;
  archive_entry* entry = nullptr;
  for (int r; (r = archive_read_next_header(reader.get(), &entry)) != ARCHIVE_EOF;) {
    // A warning still leaves a usable entry; any other result ends the read. The error text can be
    // null, hence the substitute.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return error::Error(archive_error_string(reader.get()) ?: "unreadable archive");
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Names must match exactly, so a manifest inside a subdirectory is ignored.
    if (name != "AndroidManifest.json" && name != "Scene.json") continue;
    if (archive_entry_size(entry) > kMaxEntry) return error::Error(name + " is too large");
    std::string bytes;
    char buffer[16384];
    for (la_ssize_t n; (n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    if (name == "Scene.json") {
      apk.scene = std::move(bytes);
      continue;
    }
    apk.manifest = kelmora::json::parse_nlohmann(bytes, false);
    manifest = true;
  }
  if (!manifest) return error::Error("the archive has no AndroidManifest.json");
  if (!apk.manifest.is_object()) return error::Error("AndroidManifest.json is not a JSON object");
  apk.package = text_of(apk.manifest, "package", "");
  // The package is the one required field, as it identifies the app on the device; the others have
  // defaults.
  if (apk.package.empty()) return error::Error("AndroidManifest.json names no package");
  apk.label = text_of(apk.manifest, "label", apk.package);
  apk.activity = text_of(apk.manifest, "activity", ".MainActivity");
  apk.version_name = text_of(apk.manifest, "versionName", "1.0");
  apk.version_code = apk.manifest.value("versionCode", 1L);
  if (auto schemes = apk.manifest.find("schemes"); schemes != apk.manifest.end() && schemes->is_array())
    for (const auto& s : *schemes)
      if (s.is_string()) apk.schemes.push_back(s.get<std::string>());
  return apk;
}

error::Status install_apk(const std::filesystem::path& device_dir, const Apk& apk, const std::filesystem::path& source) {
  const std::string name = bundle_name(apk.label);
  // The process id keeps two installs running at once in separate directories. The removal below
  // clears what an earlier process with the same id may have left.
  const auto staging = device_dir / "tmp" / ("install-" + std::to_string(::getpid()));
  const auto bundle = staging / (name + ".app");
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  std::filesystem::create_directories(bundle, ec);
  if (ec) return error::system_error(ec.value(), "create " + bundle.string());
  KELMORA_TRY(write_info_plist(bundle / "Info.plist", apk, name));
  std::ofstream(bundle / "AndroidManifest.json") << kelmora::json::dump(apk.manifest, kelmora::json::InvalidUtf8::fail, 2) << "\n";
  if (!apk.scene.empty()) std::ofstream(bundle / "Scene.json", std::ios::binary) << apk.scene;
  std::filesystem::copy_file(source, bundle / "base.apk", std::filesystem::copy_options::overwrite_existing, ec);
  // The old process is ended only once the new bundle is staged, and before that bundle takes its
  // place.
  stop_app(device_dir, apk.package);
  auto installed = apps::install_bundle(device_dir, bundle);
  // Done before the result is looked at, so a failed install leaves no staging files either.
  std::filesystem::remove_all(staging, ec);
  if (!installed.ok()) return std::move(installed).error();
  return {};
}

std::string full_activity(const std::string& package, const std::string& activity) {
  // Only a leading dot marks a relative name: "Main" and "com.other.Main" both come back
  // unchanged.
  return activity.starts_with(".") ? package + activity : activity;
}

std::string launcher_activity(const apps::AppBundle& app) {
  std::ifstream in(app.path / "AndroidManifest.json");
  auto manifest = kelmora::json::parse_nlohmann(in, false);
  // Falls back to the same default as read_apk, so a bundle without a readable manifest still gets
  // an activity name.
  const std::string activity =
      manifest.is_object() ? text_of(manifest, "activity", ".MainActivity") : std::string(".MainActivity");
  return full_activity(app.bundle_id, activity);
}

void stop_app(const std::filesystem::path& device_dir, const std::string& package) {
  // Held from the read to the write of the state. Otherwise a change made by another process in
  // between would be overwritten.
  apps::StateLock lock(device_dir);
  auto state = apps::read_state(device_dir);
  auto running = state.running.find(package);
  if (running != state.running.end()) {
    // Only asks the process to end and does not wait for it. The entry goes even if the process is
    // already gone, which clears stale records.
    if (process::running(running->second)) ::kill(static_cast<pid_t>(running->second), SIGTERM);
    state.running.erase(running);
  }
  if (state.foreground.is_object() && state.foreground.value("bundleId", "") == package) state.foreground = nullptr;
  (void)apps::write_state(device_dir, state);
}

}  // namespace kelmora::platform::tools::android
