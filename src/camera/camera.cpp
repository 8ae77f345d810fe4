/*
 * Turns a client's camera request into checked arguments, calls into the feeder, an app relaunch
 * through simctl and a JSON answer. Input is normalized before the feeder is touched, so a refused
 * request leaves a running feed as it was. A hash of the UDID names the shared memory segment, the
 * record file and the app log, which keeps the three in step for one simulator. The live feed
 * belongs to the feeder; here the state is the record file on disk and the mutex around its
 * changes. Texts returned by the feeder are copied and freed at once, and its status is completed
 * from the record.
 */
#include "camera/camera.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "camera/feeder.h"
#include "camera/media_source.hpp"
#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "json/text.hpp"
#include "zrp_native.h"
#include "paths/executable.hpp"
#include "paths/private_dir.hpp"
#include "paths/state_dirs.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::camera {
namespace fs = std::filesystem;
using error::AppError;

namespace {

constexpr std::string_view kLibraryName = "libKelMoraCameraInjector.dylib";
// The timeout messages in `launch_with_injector` spell out "180s", so they have to change together
// with this value.
constexpr auto kLaunchLimit = std::chrono::seconds(180);
constexpr auto kTerminateLimit = std::chrono::seconds(30);

// Held across the whole read, change and rename of a record file, and while `stop_camera` removes
// one. `read_injected_bundles` does not take it, because `record_injected_bundle` calls it with
// the lock held and a `std::mutex` cannot be locked twice by one thread.
std::mutex& bundles_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view trim(std::string_view text) { return text::trim(text); }

// Takes the code as a parameter because callers unlink their temporary file first, and that call
// may overwrite `errno`.
AppError system_internal(int code) { return AppError::internal(std::strerror(code)); }

//! A NUL-terminated copy for the feeder; an inner NUL is refused.
error::AppResult<std::string> cstring(std::string_view what, std::string_view value) {
  // The feeder reads up to the first NUL, so a value with one inside would silently arrive cut
  // short.
  if (value.find('\0') != std::string_view::npos) return AppError::bad_request(std::string(what) + " contains NUL byte.");
  return std::string(value);
}

//! Copies a feeder text (invalid UTF-8 replaced) and frees it; empty for none.
std::optional<std::string> take_native_string(char* text) {
  // A null pointer gives nullopt while an empty text gives an empty string; `native_json` relies
  // on the difference to tell failure from a result.
  if (!text) return std::nullopt;
  std::string out = text::utf8_lossy(text);
  zrp_native_free_string(text);
  return out;
}

AppError native_error(const std::optional<std::string>& error, std::string_view fallback) {
  // A blank message counts as none, so the client gets the fallback instead of an empty error.
  if (error && !trim(*error).empty()) return AppError::native(*error);
  return AppError::native(std::string(fallback));
}

JsonResult native_json(char* result, char* error, std::string_view fallback) {
  // Both texts are taken before the first return, so neither is leaked on any path. The result
  // alone decides the outcome: an error text next to a non-null result is freed and ignored.
  auto failure = take_native_string(error);
  auto text = take_native_string(result);
  if (!text) return native_error(failure, fallback);
  try {
    return json::parse_nlohmann(*text);
  } catch (const nlohmann::json::exception& e) {
    return AppError::internal(std::string("Unable to parse camera JSON. ") + e.what());
  }
}

JsonResult native_status(const std::string& udid) {
  char* error = nullptr;
  char* result = kelmora_camera_status(udid.c_str(), &error);
  return native_json(result, error, "Unable to read camera status.");
}

error::AppResult<std::monostate> native_stop_camera(const std::string& udid) {
  char* error = nullptr;
  const bool stopped = kelmora_camera_stop(udid.c_str(), &error);
  auto failure = take_native_string(error);
  if (!stopped) return native_error(failure, "Unable to stop daemon camera simulation.");
  return std::monostate{};
}

bool safe_library_file(const fs::path& path) {
  struct stat info {};
  // `stat` follows symbolic links, so type, owner and mode are those of the target. For example
  // mode 0755 passes, while 0775 fails because the group write bit 0020 is set.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string xcrun() { return platform::host_path("/usr/bin/xcrun").string(); }

error::AppResult<std::monostate> launch_with_injector(const std::string& udid, const std::string& bundle_id,
                                                      const std::string& shm_name, const std::string& mirror) {
  // The library is looked up before the app is terminated, so a missing library leaves the running
  // app alone.
  auto library = camera_artifact_path();
  if (!library.ok()) return std::move(library).error();
  // An app that is not running does not matter: the terminate outcome is not looked at.
  process::RunOptions terminate;
  terminate.timeout = kTerminateLimit;
  (void)process::run_bounded(xcrun(), {"simctl", "terminate", udid, bundle_id}, terminate);
  const auto log = camera_app_log_file(udid).string();
  process::RunOptions options;
  options.timeout = kLaunchLimit;
  // simctl strips the `SIMCTL_CHILD_` prefix and puts the rest into the environment of the
  // launched app. The library is therefore loaded by the app, not by xcrun, and finds the segment
  // name and mirror mode there.
  options.environment = {{"SIMCTL_CHILD_DYLD_INSERT_LIBRARIES", library->string()},
                         {"SIMCTL_CHILD_KELMORA_CAMERA_SHM_NAME", shm_name},
                         {"SIMCTL_CHILD_KELMORA_CAMERA_MIRROR", mirror}};
  auto ran = process::run_bounded(xcrun(), {"simctl", "launch", "--stdout=" + log, "--stderr=" + log, udid, bundle_id},
                                  options);
  if (!ran.ok()) return AppError::native("Unable to launch camera app. " + ran.error().to_string());
  const auto err = std::string(trim(text::utf8_lossy(ran->output.stderr_text)));
  // Tested before the exit status, so the status of a run that was cut short is not taken for the
  // launch's outcome.
  if (ran->timed_out) {
    if (err.empty()) return AppError::native("xcrun simctl launch timed out after 180s.");
    return AppError::native("xcrun simctl launch timed out after 180s. " + err);
  }
  if (ran->output.status == 0) return std::monostate{};
  if (!err.empty()) return AppError::native(err);
  return AppError::native(std::string(trim(text::utf8_lossy(ran->output.stdout_text))));
}

bool bundle_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

error::AppResult<std::monostate> ensure_camera_dir() {
  const auto dir = camera_dir();
  if (auto made = paths::ensure_private_dir(dir.parent_path()); !made.ok()) return AppError::internal(made.error().to_string());
  if (auto made = paths::ensure_private_dir(dir); !made.ok()) return AppError::internal(made.error().to_string());
  return std::monostate{};
}

}  // namespace

// The feeder's source switch compares against these same words and treats an unknown one as the
// placeholder, so a word changed only here would quietly show the placeholder.
std::string_view kind_text(CameraSourceKind kind) {
  switch (kind) {
    case CameraSourceKind::image: return "image";
    case CameraSourceKind::video: return "video";
    case CameraSourceKind::webcam: return "webcam";
    default: return "placeholder";
  }
}

CameraSource file_source(const std::string& text) {
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://"))
    return {CameraSourceKind::video, text};
  // Only the last path component is searched for a dot: "/a.b/clip" has no extension and is an
  // image, "/tmp/Clip.MOV" gives "mov" and is a video. A name whose only dot comes first, such as
  // ".mov", counts as having no extension.
  const auto slash = text.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !text::is_valid_utf8(last.substr(dot + 1)))
    return {CameraSourceKind::image, text};
  static const std::array<std::string_view, 11> kVideo = {"qt",  "mp4", "m4v", "mov", "avi", "mkv",
                                                           "mpg", "3gp", "3g2", "webm", "mpeg"};
  const auto extension = text::ascii_lower(last.substr(dot + 1));
  for (auto word : kVideo)
    if (extension == word) return {CameraSourceKind::video, text};
  return {CameraSourceKind::image, text};
}

std::string short_hash(std::string_view udid) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(udid.data(), udid.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0xA3 becomes "a3". Changing the length or order
  // renames the segment, the record and the log together.
  for (int i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// 8 characters of prefix and 12 of hash give 20 whatever the UDID's length, which stays within the
// 31 characters macOS allows for a shared memory name. The feeder refuses a name without the
// leading slash.
std::string segment_name(std::string_view udid) { return "/km-cam-" + short_hash(udid); }

fs::path camera_dir() { return paths::workspace_record_dir() / "kelmora-camera"; }

fs::path injected_bundles_file(std::string_view udid) { return camera_dir() / (short_hash(udid) + ".bundles.json"); }

fs::path camera_app_log_file(std::string_view udid) { return camera_dir() / (short_hash(udid) + ".app.log"); }

// Trimming serves only the test for a blank value; an accepted UDID is returned exactly as given,
// surrounding spaces included.
error::AppResult<std::string> validate_udid(const std::string& udid) {
  // A leading "-" would read as an option in the tools' argument lists.
  if (trim(udid).empty() || udid.find('/') != std::string::npos || udid.find('\0') != std::string::npos ||
      udid.starts_with('-'))
    return AppError::bad_request("Invalid simulator UDID.");
  return udid;
}

error::AppResult<CameraSource> normalize_source(const CameraSource& source) {
  CameraSource out{source.kind, std::nullopt};
  if (source.arg) {
    auto trimmed = std::string(trim(*source.arg));
    // An argument of nothing but whitespace is treated like a missing one.
    if (!trimmed.empty()) out.arg = std::move(trimmed);
  }
  switch (source.kind) {
    case CameraSourceKind::placeholder: out.arg.reset(); return out;
    // The argument stays optional here: without one the feeder picks the first front camera, else
    // the first device it finds.
    case CameraSourceKind::webcam: return out;
    case CameraSourceKind::image:
    case CameraSourceKind::video: break;
  }
  if (!out.arg) return AppError::bad_request("Camera file or stream source requires `arg`.");
  const auto& arg = *out.arg;
  // Remote addresses are passed on without being opened, so an unreachable one is not noticed
  // here.
  if (arg.starts_with("http://") || arg.starts_with("https://")) return out;
  if (arg.starts_with("file://") && source.kind == CameraSourceKind::image) return out;
  if (!arg.starts_with('/') && !arg.starts_with("file://"))
    return AppError::bad_request("Camera file source must be an absolute path.");
  // One answer for every file that cannot serve (missing, unreadable, not a regular file, not
  // decodable), so that the answer tells nothing about what is at the path.
  auto path = local_media_path(arg);
  if (!path || !first_picture(*path).ok())
    return AppError::bad_request("Camera media source is not a readable media file: " + arg);
  // The trimmed text goes back as the client wrote it, not the resolved local path, so the feeder
  // resolves it again.
  return out;
}

error::AppResult<std::string> normalize_mirror(const std::optional<std::string>& mirror) {
  // Only an absent value means "auto"; an empty text is refused below. Case and surrounding blanks
  // do not matter, so " On " becomes "on".
  if (!mirror) return std::string("auto");
  auto word = text::ascii_lower(trim(*mirror));
  if (word == "auto" || word == "on" || word == "off") return word;
  return AppError::bad_request("Camera mirror must be one of `auto`, `on`, or `off`.");
}

std::vector<std::string> read_injected_bundles(std::string_view udid) {
  std::ifstream in(injected_bundles_file(udid));
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse_nlohmann(text.str(), false);
  if (!value.is_object()) return {};
  std::uint64_t owner = 0;
  if (auto pid = value.find("daemonPid"); pid != value.end() && pid->is_number_unsigned()) owner = pid->get<std::uint64_t>();
  // Only the low 32 bits are compared. A record left by pid 501 is ignored once the service runs
  // as pid 733, and a missing or malformed pid stays 0, which does not match either. The next
  // `record_injected_bundle` then starts from an empty list and replaces the stale file.
  if ((owner & 0xFFFFFFFFu) != static_cast<std::uint32_t>(::getpid())) return {};
  std::vector<std::string> out;
  if (auto ids = value.find("bundleIds"); ids != value.end() && ids->is_array())
    for (const auto& id : *ids)
      if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

error::AppResult<std::monostate> record_injected_bundle(std::string_view udid, const std::string& bundle_id) {
  // Without the lock two starts could both read [a], then write [a, b] and [a, c], and one bundle
  // id would be lost.
  std::lock_guard lock(bundles_lock());
  auto ids = read_injected_bundles(udid);
  if (std::find(ids.begin(), ids.end(), bundle_id) == ids.end()) ids.push_back(bundle_id);
  nlohmann::ordered_json record = {{"bundleIds", ids}, {"daemonPid", static_cast<std::uint64_t>(::getpid())}};
  const std::string body = json::dump(record);
  const auto target = injected_bundles_file(udid);
  // The temporary file sits beside the target so that the rename stays within one file system and
  // swaps the record in one step. Readers without the lock see either the old or the new content,
  // not half of it.
  const auto temporary = target.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  // `O_EXCL` fails on an existing file, which is why a leftover of the same name is unlinked just
  // before.
  fd::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return system_internal(errno);
  // `write` may accept only part of the data: of 100 bytes it may take 60, and the next round
  // offers the remaining 40.
  for (std::size_t done = 0; done < body.size();) {
    const auto n = ::write(out.get(), body.data() + done, body.size() - done);
    if (n < 0) {
      const int code = errno;
      ::unlink(temporary.c_str());
      return system_internal(code);
    }
    done += static_cast<std::size_t>(n);
  }
  out.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return system_internal(code);
  }
  return std::monostate{};
}

error::AppResult<fs::path> camera_artifact_path() {
  if (auto configured = env::get("KELMORA_CAMERA_INJECTOR"); configured && !configured->empty()) {
    // A configured path that fails the check does not fall back to the executable's directory; it
    // ends in the error at the bottom.
    if (safe_library_file(*configured)) return fs::path(*configured);
  } else {
    auto executable = paths::running_executable();
    if (!executable.ok()) return AppError::internal("resolve current executable");
    if (!executable->has_parent_path()) return AppError::internal("current executable has no parent directory");
    const auto dir = executable->parent_path();
    for (const auto& candidate : {dir / "camera" / kLibraryName, dir / kLibraryName})
      if (safe_library_file(candidate)) return candidate;
  }
  return AppError::internal("Camera artifact `libKelMoraCameraInjector.dylib` is missing. Run `npm run build:cli` from "
                            "the KelMora checkout.");
}

nlohmann::json enrich_status(nlohmann::json status, const std::string& udid) {
  if (!status.is_object()) return status;
  status["udid"] = udid;
  if (auto pid = status.find("processId"); pid != status.end() && pid->is_number_integer()) {
    const auto value = pid->get<std::int64_t>();
    // Accepts 0 to 4294967295; a pid outside that range, or no "processId" at all as in the
    // feeder's answer for a feed that is not alive, removes "daemonPid" instead of leaving an old
    // value.
    if (value >= 0 && value < (std::int64_t{1} << 32)) status["daemonPid"] = value;
    else status.erase("daemonPid");
  } else {
    status.erase("daemonPid");
  }
  status["bundleIds"] = read_injected_bundles(udid);
  // The path is computed from the UDID alone and is reported whether or not a log exists there.
  status["appLogPath"] = camera_app_log_file(udid).string();
  return status;
}

JsonResult start_camera(const std::string& udid_in, const std::optional<std::string>& bundle_in,
                        const CameraSource& source_in, const std::optional<std::string>& mirror_in) {
  auto udid = validate_udid(udid_in);
  if (!udid.ok()) return std::move(udid).error();
  auto source = normalize_source(source_in);
  if (!source.ok()) return std::move(source).error();
  auto mirror = normalize_mirror(mirror_in);
  if (!mirror.ok()) return std::move(mirror).error();
  std::optional<std::string> bundle_id;
  // A missing or blank bundle id starts the feed without relaunching an app or recording anything.
  if (bundle_in && !trim(*bundle_in).empty()) {
    bundle_id = std::string(trim(*bundle_in));
    if (!std::all_of(bundle_id->begin(), bundle_id->end(), bundle_id_character))
      return AppError::bad_request("Invalid bundle identifier.");
  }
  // Has to come before the launch and the recording: the app's log and the record file are both
  // created in this directory.
  if (auto made = ensure_camera_dir(); !made.ok()) return std::move(made).error();
  const auto shm = segment_name(*udid);
  auto c_udid = cstring("simulator UDID", *udid);
  if (!c_udid.ok()) return std::move(c_udid).error();
  auto c_name = cstring("shared memory name", shm);
  if (!c_name.ok()) return std::move(c_name).error();
  auto c_kind = cstring("camera source", kind_text(source->kind));
  if (!c_kind.ok()) return std::move(c_kind).error();
  // An empty text stands for "no argument" across the C interface.
  auto c_arg = cstring("camera source argument", source->arg.value_or(""));
  if (!c_arg.ok()) return std::move(c_arg).error();
  auto c_mirror = cstring("camera mirror", *mirror);
  if (!c_mirror.ok()) return std::move(c_mirror).error();

  char* error = nullptr;
  // The feeder holds one feed for the whole process and clears it first, so a start for a second
  // simulator ends the feed of the first, and a start that fails in the feeder leaves none
  // running.
  const bool started =
      kelmora_camera_start(c_udid->c_str(), c_name->c_str(), c_kind->c_str(), c_arg->c_str(), c_mirror->c_str(), &error);
  auto failure = take_native_string(error);
  if (!started) return native_error(failure, "Unable to start daemon camera simulation.");
  if (bundle_id) {
    // The launch follows the feeder start so that the segment exists when the app comes up with
    // its name. If the launch fails, the feed is stopped again rather than left running without
    // its app.
    if (auto launched = launch_with_injector(*udid, *bundle_id, shm, *mirror); !launched.ok()) {
      (void)native_stop_camera(*udid);
      return std::move(launched).error();
    }
    if (auto recorded = record_injected_bundle(*udid, *bundle_id); !recorded.ok()) return std::move(recorded).error();
  }
  auto status = native_status(*udid);
  if (!status.ok()) return std::move(status).error();
  return enrich_status(std::move(*status), *udid);
}

JsonResult switch_camera(const std::string& udid_in, const CameraSource& source_in,
                         const std::optional<std::string>& mirror_in) {
  auto udid = validate_udid(udid_in);
  if (!udid.ok()) return std::move(udid).error();
  auto source = normalize_source(source_in);
  if (!source.ok()) return std::move(source).error();
  // Left empty when the client names no mirror mode, which the feeder reads as "keep the current
  // one". In `start_camera` a missing mode becomes "auto" instead.
  std::string mirror;
  if (mirror_in) {
    auto normalized = normalize_mirror(mirror_in);
    if (!normalized.ok()) return std::move(normalized).error();
    mirror = *normalized;
  }
  auto c_udid = cstring("simulator UDID", *udid);
  if (!c_udid.ok()) return std::move(c_udid).error();
  auto c_kind = cstring("camera source", kind_text(source->kind));
  if (!c_kind.ok()) return std::move(c_kind).error();
  auto c_arg = cstring("camera source argument", source->arg.value_or(""));
  if (!c_arg.ok()) return std::move(c_arg).error();
  auto c_mirror = cstring("camera mirror", mirror);
  if (!c_mirror.ok()) return std::move(c_mirror).error();
  char* error = nullptr;
  // The segment stays the same across a switch, so the app keeps reading it and needs no relaunch.
  // On failure the feeder returns null after restoring the previous mirror mode.
  char* result = kelmora_camera_switch(c_udid->c_str(), c_kind->c_str(), c_arg->c_str(), c_mirror->c_str(), &error);
  auto status = native_json(result, error, "Unable to switch camera source.");
  if (!status.ok()) return std::move(status).error();
  return enrich_status(std::move(*status), *udid);
}

JsonResult stop_camera(const std::string& udid_in) {
  auto udid = validate_udid(udid_in);
  if (!udid.ok()) return std::move(udid).error();
  // The feeder also answers true for a simulator it is not feeding, so stopping twice succeeds.
  // The relaunched app is not terminated and its log file stays.
  if (auto stopped = native_stop_camera(*udid); !stopped.ok()) return std::move(stopped).error();
  {
    // Keeps the removal from falling between another thread's read and rename, which would bring
    // the old list back.
    std::lock_guard lock(bundles_lock());
    std::error_code ec;
    // With the error code overload a record that does not exist, or cannot be removed, does not
    // turn the stop into a failure.
    fs::remove(injected_bundles_file(*udid), ec);
  }
  return nlohmann::json{{"alive", false}, {"ok", true}, {"udid", *udid}};
}

JsonResult camera_status(const std::string& udid_in) {
  auto udid = validate_udid(udid_in);
  if (!udid.ok()) return std::move(udid).error();
  // A simulator without a feed is not an error: the feeder answers with "alive" false, and the
  // fields below are still added.
  auto status = native_status(*udid);
  if (!status.ok()) return std::move(status).error();
  return enrich_status(std::move(*status), *udid);
}

// Concerns the Mac and not a simulator, so there is no UDID to check and the feeder's answer goes
// out without the added status fields.
JsonResult list_webcams() {
  char* error = nullptr;
  char* result = kelmora_camera_list_webcams_json(&error);
  return native_json(result, error, "Unable to list Mac cameras.");
}

}  // namespace kelmora::camera
