/*
 * Finds where the simulated SDK keeps its files and turns AVDs, packages, device profiles and
 * running emulators between files on disk and structs. Nothing is cached: each lookup reads the
 * files again, so changes made by other processes show at the next call. The lookups stack up,
 * from emulator_by_serial through running_emulators and list_avds to read_avd_dir, and unusable
 * entries are dropped on the way instead of failing the list. create_avd and delete_avd take no
 * lock themselves; AvdHomeLock is for their caller to hold around them.
 */
#include "platform/devicehost/android_avd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "platform/host_paths.hpp"
#include "process/child.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost::android {
namespace {

// A variable set to an empty value counts as unset, so the caller falls through to its next choice
// instead of building a path relative to the working directory.
std::optional<std::string> non_empty(std::string_view name) {
  auto value = env::get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Text made up of blanks alone gives an empty string. Since "\r" is in the set, files with CRLF
// line ends read like those with LF.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Splits at the first '=' only, so " path = /a=b" gives key "path" and value "/a=b". Lines without
// '=' are skipped, a repeated key keeps its last value, and an unreadable file gives an empty map.
std::map<std::string, std::string> read_ini(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[trim(std::string_view(line).substr(0, eq))] = trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

error::Status write_atomically(const fs::path& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the target in a single step.
  const fs::path temporary = path.string() + ".new";
  {
    // The inner scope closes the stream before the rename; otherwise the new file could take its
    // place while bytes are still buffered.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return error::Error("Unable to write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return error::system_error(ec.value(), "replace " + path.string());
  return {};
}

// A missing key and a value that isn't a string both give an empty string, so callers test just
// for emptiness.
std::string json_text(const nlohmann::json& value, const std::string& key) {
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

fs::path home_dir() {
  if (auto home = env::get("HOME")) return *home;
  if (auto profile = env::get("USERPROFILE")) return *profile;
  auto drive = env::get("HOMEDRIVE"), path = env::get("HOMEPATH");
  if (drive && path) return fs::path(*drive) / *path;
  return "/";
}

fs::path console_token_path() { return home_dir() / ".emulator_console_auth_token"; }

fs::path user_home() {
  if (auto dir = non_empty("ANDROID_USER_HOME")) return *dir;
  if (auto dir = non_empty("ANDROID_EMULATOR_HOME")) return *dir;
  // This variable names the parent of the Android user home, unlike the two above:
  // ANDROID_SDK_HOME=/work gives /work/.android.
  if (auto dir = non_empty("ANDROID_SDK_HOME")) return fs::path(*dir) / ".android";
  return home_dir() / ".android";
}

fs::path avd_home() {
  // Moves the AVDs alone; tool_state_dir still follows user_home.
  if (auto dir = non_empty("ANDROID_AVD_HOME")) return *dir;
  return user_home() / "avd";
}

fs::path tool_state_dir() { return user_home() / "kelmora"; }

fs::path sdk_root() { return platform_root() / "Library/Android/sdk"; }
fs::path device_bin_dir() { return platform_root() / "Library/Android/device/bin"; }
fs::path device_host_program() { return platform_root() / "usr/libexec/kelmora-devicehost"; }
fs::path system_apps_dir() { return platform_root() / "Library/Android/device/system/app"; }

std::vector<DeviceProfile> device_profiles() {
  std::vector<DeviceProfile> out;
  auto doc = kelmora::json::parse_nlohmann(read_file(sdk_root() / "cmdline-tools/latest/lib/devices.json"), false);
  if (!doc.is_array()) return out;
  for (const auto& entry : doc) {
    if (!entry.is_object()) continue;
    DeviceProfile profile;
    profile.id = json_text(entry, "id");
    profile.name = json_text(entry, "name");
    profile.oem = json_text(entry, "oem");
    profile.tag = json_text(entry, "tag");
    profile.width = entry.value("width", 0u);
    profile.height = entry.value("height", 0u);
    profile.density = entry.value("density", 160u);
    profile.corner_radius = entry.value("cornerRadius", 0.0);
    // A profile needs an id and a non-zero size to be offered; the other fields may keep their
    // defaults. File order is preserved.
    if (!profile.id.empty() && profile.width > 0 && profile.height > 0) out.push_back(std::move(profile));
  }
  return out;
}

std::optional<DeviceProfile> find_profile(std::string_view id) {
  // The temporary vector lives until the loop ends and is then thrown away, so the match can be
  // moved out of it.
  for (auto& profile : device_profiles())
    if (profile.id == id) return std::move(profile);
  return std::nullopt;
}

std::vector<SdkPackage> installed_packages() {
  std::vector<SdkPackage> out;
  const fs::path root = sdk_root();
  std::error_code ec;
  // Links are followed, so a linked package is found too. An iteration error ends the scan and
  // keeps the packages found so far.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Depth counts from 0 for entries directly under the root, so
    // system-images/android-34/google_apis/x86_64/package.json is at depth 4. Directories at depth
    // 5 are seen but not entered, which also ends a cycle of links.
    if (it.depth() > 4) it.disable_recursion_pending();
    if (it->path().filename() != "package.json") continue;
    auto doc = kelmora::json::parse_nlohmann(read_file(it->path()), false);
    if (!doc.is_object() || json_text(doc, "path").empty()) continue;
    out.push_back({json_text(doc, "path"), json_text(doc, "version"), json_text(doc, "description"),
                   it->path().parent_path().lexically_relative(root).string()});
  }
  // Directory iteration has no defined order; the sort gives callers a stable one, which
  // system_images inherits.
  std::sort(out.begin(), out.end(), [](const SdkPackage& a, const SdkPackage& b) { return a.path < b.path; });
  return out;
}

std::vector<SystemImage> system_images() {
  std::vector<SystemImage> out;
  for (const auto& package : installed_packages()) {
    if (!package.path.starts_with("system-images;")) continue;
    // Reads the package file a second time, because SdkPackage doesn't carry the API level,
    // release, tag or ABI.
    auto doc = kelmora::json::parse_nlohmann(read_file(sdk_root() / package.location / "package.json"), false);
    SystemImage image{package.path, package.location, package.version, package.description};
    image.api_level = doc.value("apiLevel", 0u);
    image.release = json_text(doc, "release");
    image.tag = json_text(doc, "tag");
    image.abi = json_text(doc, "abi");
    out.push_back(std::move(image));
  }
  return out;
}

std::optional<SystemImage> find_system_image(std::string_view package) {
  for (auto& image : system_images())
    if (image.package == package) return std::move(image);
  return std::nullopt;
}

AvdHomeLock::AvdHomeLock() {
  std::error_code ec;
  // The lock file lives inside the AVD home, so that directory has to exist before the open.
  fs::create_directories(avd_home(), ec);
  fd_.reset(::open((avd_home() / ".kelmora.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Waits until the current holder lets go; closing fd_ releases the lock. The lock belongs to
  // this one open file, so a second AvdHomeLock in the same process waits as well, and nesting two
  // in one thread would block forever.
  if (fd_) ::flock(fd_.get(), LOCK_EX);
}

std::string Avd::value(const std::string& key, const std::string& fallback) const {
  auto found = config.find(key);
  return found == config.end() ? fallback : found->second;
}

std::uint32_t Avd::number(const std::string& key, std::uint32_t fallback) const {
  auto found = config.find(key);
  if (found == config.end()) return fallback;
  auto parsed = env::parse_unsigned_decimal(found->second);
  // Text that doesn't parse and values beyond 32 bits give the fallback: 4294967296 is one too
  // many.
  return parsed && *parsed <= 0xffffffffu ? static_cast<std::uint32_t>(*parsed) : fallback;
}

// No slash passes, so the name remains a single path component once ".ini" or ".avd" is appended.
// Emptiness is tested apart because all_of is true for an empty range.
bool valid_avd_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Doesn't check the name; find_avd and list_avds do so first. A missing .ini reads as an empty map
// and leads to the default directory.
fs::path avd_dir(std::string_view name) {
  const auto ini = read_ini(avd_home() / (std::string(name) + ".ini"));
  if (auto path = ini.find("path"); path != ini.end() && !path->second.empty()) return path->second;
  return avd_home() / (std::string(name) + ".avd");
}

error::Result<Avd> read_avd_dir(const fs::path& dir) {
  std::error_code ec;
  // Without this test a missing config.ini would read as an AVD with no settings, because read_ini
  // doesn't report failure.
  if (!fs::is_regular_file(dir / "config.ini", ec)) return error::Error("No AVD configuration in " + dir.string());
  Avd avd;
  avd.dir = dir;
  avd.config = read_ini(dir / "config.ini");
  avd.name = avd.value("AvdId", dir.stem().string());
  return avd;
}

std::vector<Avd> list_avds() {
  std::vector<Avd> out;
  std::error_code ec;
  for (fs::directory_iterator it(avd_home(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".ini") continue;
    const std::string name = it->path().stem().string();
    if (!valid_avd_name(name)) continue;
    auto avd = read_avd_dir(avd_dir(name));
    if (!avd.ok()) continue;
    // The stem of the .ini file wins over AvdId, because find_avd and delete_avd build the .ini
    // path from this name.
    avd->name = name;
    out.push_back(std::move(*avd));
  }
  std::sort(out.begin(), out.end(), [](const Avd& a, const Avd& b) { return a.name < b.name; });
  return out;
}

std::optional<Avd> find_avd(std::string_view name) {
  if (!valid_avd_name(name)) return std::nullopt;
  auto avd = read_avd_dir(avd_dir(name));
  if (!avd.ok()) return std::nullopt;
  avd->name = std::string(name);
  return std::move(*avd);
}

// Expects a name that already passed valid_avd_name. Whatever <name>.avd held before, user data
// included, is removed first.
error::Result<Avd> create_avd(const AvdSpec& spec) {
  const fs::path dir = avd_home() / (spec.name + ".avd");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return error::system_error(ec.value(), "create " + dir.string());
  const std::string target = "android-" + std::to_string(spec.image.api_level);
  // avd_dir reads back just the path line. An API level of 34 gives the target "android-34".
  std::string ini = "avd.ini.encoding=UTF-8\npath=" + dir.string() + "\npath.rel=avd/" + spec.name +
                    ".avd\ntarget=" + target + "\n";
  KELMORA_TRY(write_atomically(avd_home() / (spec.name + ".ini"), ini));
  std::ostringstream config;
  // read_ini parses this again line by line, so each spec field has to fit on one line.
  config << "AvdId=" << spec.name << "\n"
         << "avd.ini.displayname=" << spec.name << "\n"
         << "avd.ini.encoding=UTF-8\n"
         << "abi.type=" << spec.image.abi << "\n"
         << "hw.device.name=" << spec.profile.id << "\n"
         << "hw.device.manufacturer=" << spec.profile.oem << "\n"
         << "hw.lcd.width=" << spec.profile.width << "\n"
         << "hw.lcd.height=" << spec.profile.height << "\n"
         << "hw.lcd.density=" << spec.profile.density << "\n"
         << "hw.lcd.vsync=60\n"
         << "hw.sdCard=yes\n"
         << "sdcard.size=" << spec.sdcard << "\n"
         << "image.sysdir.1=" << spec.image.location << "/\n"
         << "image.package=" << spec.image.package << "\n"
         << "image.androidVersion.api=" << spec.image.api_level << "\n"
         << "image.androidVersion.release=" << spec.image.release << "\n"
         << "tag.id=" << spec.image.tag << "\n"
         << "target=" << target << "\n";
  KELMORA_TRY(write_atomically(dir / "config.ini", config.str()));
  // Returns what was read back from disk, so the caller sees the same configuration as a later
  // find_avd.
  auto avd = read_avd_dir(dir);
  if (avd.ok()) avd->name = spec.name;
  return avd;
}

error::Status delete_avd(const Avd& avd) {
  std::error_code ec;
  // The .ini goes first: list_avds walks the .ini files, so the AVD leaves the list even if
  // removing its directory then fails. A file that is already gone is no error, so a failed delete
  // can be repeated.
  fs::remove(avd_home() / (avd.name + ".ini"), ec);
  if (ec) return error::system_error(ec.value(), "remove " + (avd_home() / (avd.name + ".ini")).string());
  fs::remove_all(avd.dir, ec);
  if (ec) return error::system_error(ec.value(), "remove " + avd.dir.string());
  return {};
}

std::optional<EmulatorRecord> read_emulator(const fs::path& avd_dir) {
  auto doc = kelmora::json::parse_nlohmann(read_file(avd_dir / "emulator.json"), false);
  if (!doc.is_object()) return std::nullopt;
  EmulatorRecord record;
  record.pid = doc.value("pid", 0L);
  record.avd = json_text(doc, "avd");
  record.console_port = doc.value("consolePort", std::uint16_t{0});
  record.adb_port = doc.value("adbPort", std::uint16_t{0});
  record.gpu = json_text(doc, "gpu");
  record.stage = json_text(doc, "stage");
  // An emulator that died without cleaning up leaves its record behind; checking the process keeps
  // such a record from counting as running. The file itself is left in place.
  if (record.pid <= 0 || record.console_port == 0 || !process::running(record.pid)) return std::nullopt;
  return record;
}

error::Status write_emulator(const fs::path& avd_dir, const EmulatorRecord& record) {
  nlohmann::json doc{{"pid", record.pid},
                     {"avd", record.avd},
                     {"serial", record.serial()},
                     {"consolePort", record.console_port},
                     {"adbPort", record.adb_port},
                     {"gpu", record.gpu},
                     {"stage", record.stage}};
  return write_atomically(avd_dir / "emulator.json", kelmora::json::dump(doc) + "\n");
}

void remove_emulator(const fs::path& avd_dir) {
  std::error_code ec;
  fs::remove(avd_dir / "emulator.json", ec);
}

std::vector<RunningEmulator> running_emulators() {
  std::vector<RunningEmulator> out;
  for (auto& avd : list_avds()) {
    // read_emulator uses avd.dir before the AVD is moved into the result.
    if (auto record = read_emulator(avd.dir)) out.push_back({std::move(avd), std::move(*record)});
  }
  std::sort(out.begin(), out.end(), [](const RunningEmulator& a, const RunningEmulator& b) {
    return a.record.console_port < b.record.console_port;
  });
  return out;
}

std::optional<RunningEmulator> emulator_by_serial(std::string_view serial) {
  for (auto& emulator : running_emulators())
    if (emulator.record.serial() == serial) return std::move(emulator);
  return std::nullopt;
}

nlohmann::json read_faults(const fs::path& avd_dir) {
  auto doc = kelmora::json::parse_nlohmann(read_file(avd_dir / "faults.json"), false);
  // Returning an object in every case lets callers look up keys without testing the type first.
  return doc.is_object() ? doc : nlohmann::json::object();
}

std::optional<fs::path> device_storage_path(const fs::path& avd_dir, std::string_view device_path) {
  std::string path(device_path);
  if (!path.starts_with("/")) path = "/" + path;
  // Folds ".." before the mounts are compared: "/sdcard/../etc/x" becomes "/etc/x" and matches
  // none, while "/sdcard/a/../b.txt" becomes "/sdcard/b.txt".
  const fs::path normal = fs::path(path).lexically_normal();
  struct Mount {
    const char* device;
    const char* host;
  };
  // Three device paths name the same shared storage, so a file written through one is found
  // through the others.
  static const Mount mounts[] = {{"/sdcard", "sdcard"},
                                 {"/storage/emulated/0", "sdcard"},
                                 {"/storage/self/primary", "sdcard"},
                                 {"/data/local/tmp", "tmp"}};
  for (const auto& mount : mounts) {
    // Compares whole components, not characters: "/sdcard2" relative to "/sdcard" is "../sdcard2"
    // and is skipped. This works on the text alone, so the path need not exist.
    const fs::path relative = normal.lexically_relative(mount.device);
    if (relative.empty() || *relative.begin() == "..") continue;
    const fs::path root = device_dir(avd_dir) / mount.host;
    // The mount point itself gives ".", which is mapped to the plain root instead of a path ending
    // in "/.".
    return relative == "." ? root : root / relative;
  }
  return std::nullopt;
}

}  // namespace kelmora::platform::devicehost::android
