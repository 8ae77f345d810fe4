#pragma once
// The registry file that the service instances of one user share: per connected agent one entry
// with the agent's info, its hierarchy sources and the URL and token of the instance that holds
// it. Every access takes an exclusive lock on the companion lock file; entries older than 45 s
// are dropped by every reader and writer, so the entries of an instance that died fade out.
// Everything here blocks on the file system: run it on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::inspector {

//! Entries not rewritten for longer than this are dropped.
inline constexpr std::uint64_t kRegistryEntryMaxAgeMs = 45'000;
//! The format version every write sets.
inline constexpr std::uint32_t kRegistryFormatVersion = 1;
//! How long `RegistryFileLock::acquire` keeps trying a lock that another holder has.
inline constexpr std::chrono::milliseconds kRegistryLockPatience{1000};

//! What this service instance writes about itself; built once at start.
struct InspectorRegistryAdvertisement {
  std::string access_token;
  std::string service_id;                 //!< "<pid>:<port>"
  std::filesystem::path registry_path;    //!< <dir>/inspectors.json
  std::string server_url;                 //!< "http://127.0.0.1:4310"

  //! Writes nothing; the registry file is written when agents register.
  static InspectorRegistryAdvertisement create(const config::Config& config);
};

//! One entry of the registry file. JSON keys in this order: accessToken, availableSources,
//! serviceId, info, processIdentifier, serverUrl, updatedAtUnixMs.
struct PublishedInspector {
  std::string access_token;
  std::vector<std::string> available_sources;
  std::string service_id;
  nlohmann::json info;
  std::int64_t process_identifier = 0;
  std::string server_url;
  std::uint64_t updated_at_unix_ms = 0;
};

//! The whole registry document.
struct InspectorRegistryFile {
  std::uint32_t version = kRegistryFormatVersion;
  std::vector<PublishedInspector> inspectors;  //!< in the order they were appended
};

//! The base directory of the registry file: KELMORA_INSPECTOR_REGISTRY_PATH as given (even
//! empty), else HOME/.kelmora (HOME even empty), else "kelmora-<uid>" in the temporary directory.
std::filesystem::path inspector_registry_dir();
//! Whether `dir` is the per-user fallback in the temporary directory, which must be private.
bool is_private_registry_fallback(const std::filesystem::path& dir);

//! <registry path with extension "json.lock">: the file that is locked.
std::filesystem::path registry_lock_path(const std::filesystem::path& registry_path);
//! <registry path with extension "json.<pid>.<n>.tmp">.
std::filesystem::path registry_temp_path(const std::filesystem::path& registry_path, std::uint64_t counter);

//! Raised by one for every write; part of the temporary file's name.
extern std::atomic<std::uint64_t> REGISTRY_TEMP_COUNTER;

//! An exclusive lock on the registry's lock file, held until it is released or dropped.
class RegistryFileLock {
 public:
  //! Creates the directory (0700 and owner-checked for the temporary-directory fallback), opens
  //! the lock file and takes the lock without blocking, retrying for `patience`; the operating
  //! system's error, or "timed out waiting for the registry lock" when another holder kept it.
  static error::Result<RegistryFileLock> acquire(const std::filesystem::path& registry_path,
                                                 std::chrono::milliseconds patience = kRegistryLockPatience);

  RegistryFileLock(RegistryFileLock&&) noexcept = default;
  RegistryFileLock& operator=(RegistryFileLock&&) noexcept = default;
  ~RegistryFileLock() { release(); }

  //! Unlocks and closes the lock file.
  void release();

 private:
  explicit RegistryFileLock(fd::UniqueFd file) : file_(std::move(file)) {}
  fd::UniqueFd file_;
};

//! The document at `registry_path`; version 1 with no entries when the file is missing,
//! unreadable, not UTF-8 or not a valid document. Never fails.
InspectorRegistryFile read_registry_file(const std::filesystem::path& registry_path);
//! Drops entries older than 45 000 ms before `now_unix_ms`, keeping the order; sets version 1.
void prune_registry_file(InspectorRegistryFile& document, std::uint64_t now_unix_ms);
void prune_registry_file(InspectorRegistryFile& document);
//! Replaces the file through a 0600 temporary file and a rename.
error::Status write_registry_file(const std::filesystem::path& registry_path, const InspectorRegistryFile& document);

//! The written form: two-space indentation, document and entry keys in declared order, keys
//! inside `info` sorted, no final newline.
std::string render_registry_file(const InspectorRegistryFile& document);
//! Reads the written form (any indentation); none when it is not a valid document.
std::optional<InspectorRegistryFile> parse_registry_file(std::string_view text);

//! Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_now_ms();

//! Entries of the registry file at `registry_path`: takes the lock (bounded, non-blocking retries),
//! reads, prunes in memory, releases; reads unlocked when the lock cannot be taken. Blocks: call it
//! on the blocking pool, never on an HTTP worker.
std::vector<PublishedInspector> read_published_inspectors(const std::filesystem::path& registry_path);
std::vector<PublishedInspector> read_published_inspectors(const std::filesystem::path& registry_path,
                                                          std::uint64_t now_unix_ms);

//! Writes or replaces the entry (process, advertisement's service id) at the end of the list.
error::Status publish_registry_entry(const InspectorRegistryAdvertisement& advertisement,
                                     std::int64_t process_identifier, const nlohmann::json& info,
                                     std::uint64_t now_unix_ms);
//! Drops this instance's entry for the process; writes only when the list changed.
error::Status remove_registry_entry(const InspectorRegistryAdvertisement& advertisement,
                                    std::int64_t process_identifier, std::uint64_t now_unix_ms);

//! The hierarchy sources an agent offers, from its info.
std::vector<std::string> inspector_available_sources(const nlohmann::json& info);
//! Appends `name` unless the list holds an equal one.
void push_unique_source(std::vector<std::string>& list, std::string_view name);

}  // namespace kelmora::inspector
