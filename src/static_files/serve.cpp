#include "static_files/serve.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <boost/url/parse.hpp>
#include <string>
#include <utility>

#include "fd/unique_fd.hpp"
#include "paths/private_dir.hpp"
#include "static_files/content_type.hpp"
#include "static_files/safe_path.hpp"

namespace kelmora::static_files {

namespace {

constexpr std::string_view kCookieName = "kelmora_token";
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict";

using fd::UniqueFd;

FileCache::Stamp stamp_of(const struct stat& st) {
  return FileCache::Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

enum class OpenStatus {
  Opened,      //!< a regular file, open for reading
  NotRegular,  //!< missing, a directory or another kind of file, or its metadata unreadable
  Unreadable,  //!< a regular file that cannot be opened
};

struct OpenFile {
  OpenStatus status = OpenStatus::NotRegular;
  UniqueFd fd;
  std::size_t size = 0;
  FileCache::Stamp stamp;
};

// One open and one fstat for the common case. O_NONBLOCK keeps a FIFO from waiting for a writer;
// it has no effect on reads of a regular file. Symbolic links are followed unless `flags` say
// otherwise.
OpenFile open_regular(const std::string& path, int flags = 0, struct stat* info = nullptr) {
  OpenFile file;
  if (path.find('\0') != std::string::npos) return file;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return file;
    // Refused for another reason (permissions, descriptor limits): tell a regular file, which then
    // fails to read, from anything else.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file.status = OpenStatus::Unreadable;
    return file;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file;
  if (info) *info = st;
  file.status = OpenStatus::Opened;
  file.fd = std::move(fd);
  file.size = static_cast<std::size_t>(st.st_size);
  file.stamp = stamp_of(st);
  return file;
}

// The real path of `path` when it lies below the real path of `root` and every folder between
// is this user's alone; none otherwise.
std::optional<std::string> real_path_below(const std::filesystem::path& root, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) return std::nullopt;
  std::string top = resolved;
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  std::string real = resolved;
  if (top.back() != '/') top.push_back('/');
  if (real.size() <= top.size() || !real.starts_with(top)) return std::nullopt;
  for (auto end = real.rfind('/'); end >= top.size(); end = real.rfind('/', end - 1)) {
    struct stat info {};
    const std::string dir = real.substr(0, end);
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !paths::changed_only_by_this_user(info))
      return std::nullopt;
  }
  return real;
}

// The file `path` opened by `rule`: with `owned_below_root` through its real path (the folders
// on it cannot change meanwhile, being this user's), and only when the file itself is this
// user's alone; a file left out is no file.
OpenFile open_by_rule(const std::filesystem::path& root, const std::string& path, FileRule rule) {
  if (rule == FileRule::any) return open_regular(path);
  auto real = real_path_below(root, path);
  if (!real) return {};
  struct stat info {};
  OpenFile file = open_regular(*real, O_NOFOLLOW, &info);
  if (file.status == OpenStatus::Opened && !paths::changed_only_by_this_user(info)) return {};
  return file;
}

// Reads up to `size` bytes straight into `out`; a file shortened meanwhile ends early.
bool read_into(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// The request target's path: the query and fragment cut off, nothing decoded, "/" when empty.
// An absolute-form target is parsed as a URI; none when it is not one.
std::optional<std::string_view> target_path(std::string_view uri) {
  if (uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#') {
    const auto path = uri.substr(0, uri.find_first_of("?#"));
    return path.empty() ? std::string_view("/") : path;
  }
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  const auto path = parsed->encoded_path();
  if (path.empty()) return std::string_view("/");
  return std::string_view(path.data(), path.size());
}

// The request's file below `root`, or the early answer that the request gets instead.
struct Target {
  bool head = false;
  std::string candidate;
  std::size_t root_length = 0;
};

std::optional<http::Response> resolve(const std::filesystem::path& root, std::string_view method,
                                      std::string_view uri, std::optional<std::string_view> prefix, Target& target) {
  target.head = method == "HEAD";
  if (!target.head && method != "GET") return http::Response::empty(405);

  auto path = target_path(uri);
  if (!path) return http::Response::empty(400);
  if (prefix) {
    if (!path->starts_with(*prefix)) return http::Response::empty(404);
    path->remove_prefix(prefix->size());
    path->remove_prefix(std::min(path->find_first_not_of('/'), path->size()));
  }

  target.candidate = root.native();
  if (!target.candidate.empty() && target.candidate.back() != '/') target.candidate.push_back('/');
  target.root_length = target.candidate.size();
  if (!append_safe_relative_path(*path, target.candidate)) return http::Response::empty(400);
  return std::nullopt;
}

void use_index(Target& target) {
  target.candidate.resize(target.root_length);
  target.candidate.append("index.html");
}

// The headers of the answer for a file of `length` bytes; false when the cookie is not header text.
bool file_headers(std::string_view relative_path, std::size_t length, std::optional<std::string_view> access_token,
                  http::Headers& headers) {
  const auto content_type = content_type_for_path_text(relative_path);
  headers.add("content-type", content_type);
  headers.add("cache-control", "no-store, no-cache, must-revalidate, max-age=0");
  headers.add("pragma", "no-cache");
  headers.add("expires", "0");
  headers.add("access-control-allow-origin", "*");
  if (content_type.starts_with("text/html")) headers.add("clear-site-data", "\"cache\"");
  if (access_token) {
    std::string cookie;
    cookie.reserve(kCookieName.size() + 1 + access_token->size() + kCookieAttributes.size());
    cookie.append(kCookieName).append("=").append(*access_token).append(kCookieAttributes);
    if (!http::is_header_text(cookie)) return false;
    headers.add("set-cookie", cookie);
  }
  headers.add("content-length", std::to_string(length));
  return true;
}

std::string_view path_below_root(const Target& target) {
  return std::string_view(target.candidate).substr(target.root_length);
}

// The answer for a file's content.
http::Response answer(const Target& target, std::string body, std::optional<std::string_view> access_token) {
  http::Response response;
  if (!file_headers(path_below_root(target), body.size(), access_token, response.headers))
    return http::Response::empty(500);
  if (!target.head) response.body = std::move(body);
  return response;
}

// The answer for a kept body in wire form: the head as the server writes a 200 answer's.
std::shared_ptr<const http::PreparedAnswer> prepare(std::string_view relative_path,
                                                    std::shared_ptr<const std::string> body,
                                                    std::optional<std::string_view> access_token) {
  http::Headers headers;
  if (!file_headers(relative_path, body->size(), access_token, headers)) return nullptr;
  auto prepared = std::make_shared<http::PreparedAnswer>();
  prepared->head = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : headers.fields()) prepared->head.append(name).append(": ").append(value).append("\r\n");
  prepared->body = std::move(body);
  return prepared;
}

// The stamp of the regular file at `path`; none when there is none.
std::optional<FileCache::Stamp> regular_stamp(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

}  // namespace

bool FileCache::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

FileCache::FileCache(std::size_t max_file_bytes, std::size_t max_total_bytes, std::chrono::nanoseconds settle)
    : max_file_bytes_(max_file_bytes), max_total_bytes_(max_total_bytes), settle_(settle) {}

std::shared_ptr<const std::string> FileCache::find(const std::string& path, const Stamp& stamp) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.body;
}

std::shared_ptr<const http::PreparedAnswer> FileCache::find_prepared(const std::string& path, const Stamp& stamp,
                                                                     std::string_view relative_path,
                                                                     std::optional<std::string_view> access_token,
                                                                     Prepare prepare) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  const Entry& entry = it->second;
  if (!access_token) {
    if (!entry.plain) entry.plain = prepare(relative_path, entry.body, std::nullopt);
    return entry.plain;
  }
  if (!entry.with_cookie || entry.cookie_token != *access_token) {
    entry.with_cookie = prepare(relative_path, entry.body, access_token);
    entry.cookie_token = *access_token;
  }
  return entry.with_cookie;
}

void FileCache::store(const std::string& path, const Stamp& stamp, std::string body) {
  if (body.size() > max_file_bytes_ || body.size() > max_total_bytes_) return;
  const auto since_epoch = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto settled = std::chrono::system_clock::now().time_since_epoch() - settle_;
  if (since_epoch(stamp.modified) >= settled || since_epoch(stamp.changed) >= settled) return;
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    total_bytes_ -= it->second.body->size();
    entries_.erase(it);
  }
  while (total_bytes_ + shared->size() > max_total_bytes_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    total_bytes_ -= oldest->second.body->size();
    entries_.erase(oldest);
  }
  total_bytes_ += shared->size();
  entries_.emplace(path, Entry{stamp, std::move(shared), next_order_++});
}

http::Response serve_static_inner(const std::filesystem::path& root, std::string_view method, std::string_view uri,
                                  std::optional<std::string_view> prefix, bool index_fallback,
                                  std::optional<std::string_view> access_token, FileCache* cache, FileRule rule) {
  Target target;
  if (auto early = resolve(root, method, uri, prefix, target)) return std::move(*early);

  OpenFile file = open_by_rule(root, target.candidate, rule);
  if (file.status == OpenStatus::NotRegular) {
    if (!index_fallback) return http::Response::empty(404);
    use_index(target);
    file = open_by_rule(root, target.candidate, rule);
  }
  if (file.status != OpenStatus::Opened) return http::Response::empty(404);

  std::string body;
  if (!read_into(file.fd.get(), file.size, body)) return http::Response::empty(404);
  // Kept only when the whole file was read and it did not change meanwhile.
  if (struct stat st {}; cache && body.size() == file.size && ::fstat(file.fd.get(), &st) == 0 &&
                         stamp_of(st) == file.stamp)
    cache->store(target.candidate, file.stamp, body);
  return answer(target, std::move(body), access_token);
}

namespace {

// The stamp of the file that answers the target: its own, or with the fallback the index's in
// place of a path that names no regular file at all; none when that is no regular file.
std::optional<FileCache::Stamp> answering_stamp(Target& target, bool index_fallback) {
  auto stamp = regular_stamp(target.candidate);
  if (stamp || !index_fallback) return stamp;
  use_index(target);
  return regular_stamp(target.candidate);
}

}  // namespace

std::optional<http::Response> serve_static_cached(const FileCache& cache, const std::filesystem::path& root,
                                                  std::string_view method, std::string_view uri,
                                                  std::optional<std::string_view> prefix, bool index_fallback,
                                                  std::optional<std::string_view> access_token) {
  Target target;
  if (auto early = resolve(root, method, uri, prefix, target)) return early;
  auto stamp = answering_stamp(target, index_fallback);
  auto body = stamp ? cache.find(target.candidate, *stamp) : nullptr;
  if (!body) return std::nullopt;
  return answer(target, *body, access_token);
}

std::optional<http::Response> serve_static_prepared(const FileCache& cache, const std::filesystem::path& root,
                                                    std::string_view method, std::string_view uri,
                                                    std::optional<std::string_view> prefix, bool index_fallback,
                                                    std::optional<std::string_view> access_token) {
  Target target;
  if (auto early = resolve(root, method, uri, prefix, target)) return early;
  auto stamp = answering_stamp(target, index_fallback);
  if (!stamp) return std::nullopt;
  if (auto prepared = cache.find_prepared(target.candidate, *stamp, path_below_root(target), access_token, prepare)) {
    http::Response response;
    response.prepared = std::move(prepared);
    return response;
  }
  // Kept, but not to be prepared (a cookie that is not header text): the plain answer.
  return serve_static_cached(cache, root, method, uri, prefix, index_fallback, access_token);
}

http::Response serve_static(const std::filesystem::path& client_root, std::string_view method, std::string_view uri,
                            std::optional<std::string_view> access_token, FileCache* cache) {
  return serve_static_inner(client_root, method, uri, std::nullopt, true, access_token, cache);
}

http::Response serve_static_under(const std::filesystem::path& root, std::string_view prefix, std::string_view method,
                                  std::string_view uri, FileRule rule) {
  return serve_static_inner(root, method, uri, prefix, false, std::nullopt, nullptr, rule);
}

}  // namespace kelmora::static_files
