/*
 * Stamps files with stat and collects the stamps on a per-thread chain of trails, so that a cached
 * drawing can later be compared with the files behind it. A new trail becomes the innermost and
 * its destructor restores the outer one, so trails must end in reverse order on the thread that
 * made them. A noted path is stamped once and handed to the whole chain.
 */
#include "native/chrome/chrome_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kelmora::native::chrome::cache {
namespace {

thread_local FileTrail* innermost = nullptr;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp stamp_file(const std::string& path) {
  FileStamp stamp{.path = path};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
  return stamp;
}

bool unchanged(const std::vector<FileStamp>& files) {
  return std::all_of(files.begin(), files.end(), [](const FileStamp& file) { return stamp_file(file.path) == file; });
}

FileTrail::FileTrail() : outer_(innermost) { innermost = this; }

FileTrail::~FileTrail() { innermost = outer_; }

std::vector<FileStamp> FileTrail::take() { return std::move(files_); }

// The first stamp of a path wins: a file rewritten during the drawing keeps its earlier stamp.
void FileTrail::add(FileStamp stamp) {
  for (const auto& file : files_)
    if (file.path == stamp.path) return;
  files_.push_back(std::move(stamp));
}

void FileTrail::note(const std::string& path) {
  if (!innermost || path.empty()) return;
  const FileStamp stamp = stamp_file(path);
  for (FileTrail* trail = innermost; trail; trail = trail->outer_) trail->add(stamp);
}

void FileTrail::note(const std::vector<FileStamp>& files) {
  for (FileTrail* trail = innermost; trail; trail = trail->outer_)
    for (const auto& file : files) trail->add(file);
}

}  // namespace kelmora::native::chrome::cache
