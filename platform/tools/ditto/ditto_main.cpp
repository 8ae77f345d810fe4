// Stand-in for the archive copier, extraction only: `ditto -x -k ARCHIVE DIR` unpacks a zip
// archive into DIR. Every member is checked before anything is written: an absolute path, a
// ".." component, or a link whose target leaves DIR refuses the whole archive.
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

int usage() {
  std::fprintf(stderr, "Usage: ditto -x -k <archive> <destination directory>\n");
  return 1;
}

ReadPtr open_archive(const char* path) {
  ReadPtr in(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), path, 64 * 1024) != ARCHIVE_OK) {
    std::fprintf(stderr, "ditto: %s: %s\n", path, archive_error_string(in.get()));
    return ReadPtr(nullptr, &archive_read_free);
  }
  return in;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

//! Whether `path` (relative, "." steps ignored) stays inside the destination: no ".." step.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : components(path))
    if (part == "..") return false;
  return true;
}

//! Whether a link at `member` pointing to `target` resolves inside the destination. A ".."
//! after a named step is refused: that step may itself be a link of the archive, and counting
//! it as one level down would let a chain of links climb out.
bool link_stays_inside(std::string_view member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = components(member);
  if (!parts.empty()) parts.pop_back();  // the link's own name
  long depth = static_cast<long>(parts.size());
  bool named = false;
  for (const auto& part : components(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (named) return false;
      --depth;
    } else {
      named = true;
      ++depth;
    }
    if (depth < 0) return false;
  }
  return true;
}

//! The reason a member cannot be extracted, or empty.
std::string refusal(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  const std::string member = name ? name : "";
  if (member.empty()) return "member without a name";
  if (member.front() == '/') return member + ": absolute path";
  if (!plain_relative(member)) return member + ": path leaves the destination";
  if (const char* hard = archive_entry_hardlink(entry); hard && !plain_relative(hard))
    return member + ": hard link leaves the destination";
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(member, target)) return member + ": symbolic link leaves the destination";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-x" || std::string_view(argv[2]) != "-k") return usage();
  const char* source = argv[3];
  const std::string destination = argv[4];

  // First pass: check every member.
  {
    ReadPtr in = open_archive(source);
    if (!in) return 1;
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
      if (auto reason = refusal(entry); !reason.empty()) {
        std::fprintf(stderr, "ditto: refusing to extract %s: %s\n", source, reason.c_str());
        return 1;
      }
    }
    if (status != ARCHIVE_EOF) {
      std::fprintf(stderr, "ditto: %s: %s\n", source, archive_error_string(in.get()));
      return 1;
    }
  }

  // Second pass: extract inside the destination, with the library's own guards as well.
  ReadPtr in = open_archive(source);
  if (!in) return 1;
  std::error_code made;
  std::filesystem::create_directories(destination, made);
  if (made) {
    std::fprintf(stderr, "ditto: %s: %s\n", destination.c_str(), made.message().c_str());
    return 1;
  }
  if (::chdir(destination.c_str()) != 0) {
    std::fprintf(stderr, "ditto: %s: %s\n", destination.c_str(), std::strerror(errno));
    return 1;
  }
  WritePtr out(archive_write_disk_new(), &archive_write_free);
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const std::string member = archive_entry_pathname(entry);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      std::fprintf(stderr, "ditto: %s: %s\n", member.c_str(), archive_error_string(out.get()));
      return 1;
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        std::fprintf(stderr, "ditto: %s: %s\n", member.c_str(), archive_error_string(out.get()));
        return 1;
      }
    }
    if (r != ARCHIVE_EOF) {
      std::fprintf(stderr, "ditto: %s: %s\n", member.c_str(), archive_error_string(in.get()));
      return 1;
    }
    archive_write_finish_entry(out.get());
  }
  if (status != ARCHIVE_EOF) {
    std::fprintf(stderr, "ditto: %s: %s\n", source, archive_error_string(in.get()));
    return 1;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    std::fprintf(stderr, "ditto: %s\n", archive_error_string(out.get()));
    return 1;
  }
  return 0;
}
