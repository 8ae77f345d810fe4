#include "static_files/serve.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>
#include <utility>

#include "fd/unique_fd.hpp"
#include "static_files/content_type.hpp"
#include "static_files/safe_path.hpp"

namespace kelmora::static_files {

namespace {

constexpr std::string_view kCookieName = "kelmora_token";
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict";

using fd::UniqueFd;

enum class OpenStatus {
  Opened,      //!< a regular file, open for reading
  NotRegular,  //!< missing, a directory or another kind of file, or its metadata unreadable
  Unreadable,  //!< a regular file that cannot be opened
};

struct OpenFile {
  OpenStatus status = OpenStatus::NotRegular;
  UniqueFd fd;
  std::size_t size = 0;
};

// One open and one fstat for the common case. O_NONBLOCK keeps a FIFO from waiting for a writer;
// it has no effect on reads of a regular file. Symbolic links are followed.
OpenFile open_regular(const std::string& path) {
  OpenFile file;
  if (path.find('\0') != std::string::npos) return file;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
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
  file.status = OpenStatus::Opened;
  file.fd = std::move(fd);
  file.size = static_cast<std::size_t>(st.st_size);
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

}  // namespace

http::Response serve_static_inner(const std::filesystem::path& root, std::string_view method, std::string_view uri,
                                  std::optional<std::string_view> prefix, bool index_fallback,
                                  std::optional<std::string_view> access_token) {
  const bool head = method == "HEAD";
  if (!head && method != "GET") return http::Response::empty(405);

  auto path = target_path(uri);
  if (!path) return http::Response::empty(400);
  if (prefix) {
    if (!path->starts_with(*prefix)) return http::Response::empty(404);
    path->remove_prefix(prefix->size());
    path->remove_prefix(std::min(path->find_first_not_of('/'), path->size()));
  }

  std::string candidate = root.native();
  if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
  const std::size_t root_length = candidate.size();
  if (!append_safe_relative_path(*path, candidate)) return http::Response::empty(400);

  OpenFile file = open_regular(candidate);
  if (file.status == OpenStatus::NotRegular) {
    if (!index_fallback) return http::Response::empty(404);
    candidate.resize(root_length);
    candidate.append("index.html");
    file = open_regular(candidate);
  }
  if (file.status != OpenStatus::Opened) return http::Response::empty(404);

  http::Response response;
  if (!read_into(file.fd.get(), file.size, response.body)) return http::Response::empty(404);
  const std::size_t length = response.body.size();
  if (head) std::string().swap(response.body);

  const auto content_type = content_type_for_path_text(std::string_view(candidate).substr(root_length));
  auto& headers = response.headers;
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
    if (!http::is_header_text(cookie)) return http::Response::empty(500);
    headers.add("set-cookie", cookie);
  }
  headers.add("content-length", std::to_string(length));
  return response;
}

http::Response serve_static(const std::filesystem::path& client_root, std::string_view method, std::string_view uri,
                            std::optional<std::string_view> access_token) {
  return serve_static_inner(client_root, method, uri, std::nullopt, true, access_token);
}

http::Response serve_static_under(const std::filesystem::path& root, std::string_view prefix, std::string_view method,
                                  std::string_view uri) {
  return serve_static_inner(root, method, uri, prefix, false, std::nullopt);
}

}  // namespace kelmora::static_files
