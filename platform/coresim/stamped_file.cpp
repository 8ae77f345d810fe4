/*
 * Answers whole-file reads from a process-wide map keyed by path, with one stat deciding whether
 * the stored text still stands. The stamp is taken before the file is opened, and the map is
 * searched or filled only when that stamp has settled, so a file touched moments ago is read from
 * disk on each call.
 */
#include "platform/coresim/stamped_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace kelmora::platform::coresim {
namespace {

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  bool operator==(const Stamp& o) const {
    return std::tie(device, inode, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec, changed.tv_nsec) ==
           std::tie(o.device, o.inode, o.size, o.modified.tv_sec, o.modified.tv_nsec, o.changed.tv_sec,
                    o.changed.tv_nsec);
  }
};

struct Entry {
  Stamp stamp;
  std::string text;
};

constexpr std::size_t kMaxEntries = 256;
constexpr std::time_t kSettledSeconds = 2;

// Whole seconds and a strict comparison: a file last touched at second 100 is settled from 103 on,
// not at 102.
bool settled(const Stamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The change time too: a rewrite that sets its modification time back is told only by it.
  return std::max(stamp.modified.tv_sec, stamp.changed.tv_sec) + kSettledSeconds < now.tv_sec;
}

}  // namespace

std::optional<std::string> read_stamped_file(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::unordered_map<std::string, Entry> entries;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::lock_guard lock(mutex);
    entries.erase(path.native());
    return std::nullopt;
  }
  const Stamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  const bool keep = settled(stamp);
  if (keep) {
    std::lock_guard lock(mutex);
    if (auto found = entries.find(path.native()); found != entries.end() && found->second.stamp == stamp)
      return found->second.text;
  }
  // The mutex is free during the read, so two threads may read the same file at once; the later
  // store replaces the earlier.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (keep) {
    std::lock_guard lock(mutex);
    // At 256 entries a new path empties the whole map, while a path already held just replaces its
    // own entry.
    if (entries.size() >= kMaxEntries && !entries.contains(path.native())) entries.clear();
    entries.insert_or_assign(path.native(), Entry{stamp, text});
  }
  return text;
}

}  // namespace kelmora::platform::coresim
