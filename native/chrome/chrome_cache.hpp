#pragma once
// Rendered chrome images are kept in small LRU caches keyed by what they were drawn from. An
// entry holds the stamps of every file its drawing read or looked for (FileTrail collects them
// on the drawing thread) and is dropped as soon as one of those files changed, appeared or went.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelmora::native::chrome::cache {

//! What tells one state of a file from another: absent, or its device, inode, size, and
//! modification and status-change times in nanoseconds.
struct FileStamp {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_file(const std::string& path);
//! True when every file still has its stamp.
bool unchanged(const std::vector<FileStamp>& files);

//! While a trail lives, the files noted on its thread are stamped into it (and into the trails
//! it is nested in), each path once.
class FileTrail {
 public:
  FileTrail();
  ~FileTrail();
  FileTrail(const FileTrail&) = delete;
  FileTrail& operator=(const FileTrail&) = delete;

  std::vector<FileStamp> take();
  //! Stamps `path` into the thread's trails; nothing when there are none.
  static void note(const std::string& path);
  //! Adds stamps taken before (a cache hit's files) to the thread's trails.
  static void note(const std::vector<FileStamp>& files);

 private:
  void add(FileStamp stamp);
  FileTrail* outer_;
  std::vector<FileStamp> files_;
};

//! An LRU of values bounded by entry count and by the bytes the values report.
template <class T>
class StampedCache {
 public:
  StampedCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  //! The value under `key` when its files are unchanged (their stamps join the thread's trails).
  std::shared_ptr<const T> find(const std::string& key) {
    std::shared_ptr<const T> value;
    std::vector<FileStamp> files;
    {
      std::lock_guard lock(mutex_);
      auto slot = locate(key);
      if (slot == slots_.end()) return nullptr;
      value = slot->value;
      files = slot->files;
    }
    const bool current = unchanged(files);
    std::lock_guard lock(mutex_);
    auto slot = locate(key);
    if (slot != slots_.end() && slot->value == value) {
      if (!current) {
        bytes_ -= slot->bytes;
        slots_.erase(slot);
      } else {
        slots_.splice(slots_.begin(), slots_, slot);
      }
    }
    if (!current) return nullptr;
    FileTrail::note(files);
    return value;
  }

  //! Keeps `value` under `key`, dropping the least recently used entries beyond the bounds; a
  //! value larger than the byte bound is not kept.
  void put(const std::string& key, std::shared_ptr<const T> value, std::vector<FileStamp> files, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (auto slot = locate(key); slot != slots_.end()) {
      bytes_ -= slot->bytes;
      slots_.erase(slot);
    }
    if (bytes > max_bytes_ || max_entries_ == 0) return;
    slots_.push_front(Slot{key, std::move(value), std::move(files), bytes});
    bytes_ += bytes;
    while (slots_.size() > max_entries_ || bytes_ > max_bytes_) {
      bytes_ -= slots_.back().bytes;
      slots_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    slots_.clear();
    bytes_ = 0;
  }

 private:
  struct Slot {
    std::string key;
    std::shared_ptr<const T> value;
    std::vector<FileStamp> files;
    std::size_t bytes;
  };
  typename std::list<Slot>::iterator locate(const std::string& key) {
    for (auto slot = slots_.begin(); slot != slots_.end(); ++slot)
      if (slot->key == key) return slot;
    return slots_.end();
  }

  const std::size_t max_entries_, max_bytes_;
  std::mutex mutex_;
  std::list<Slot> slots_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace kelmora::native::chrome::cache
