#pragma once
// Serves files of a directory over GET and HEAD: the browser client at the root, the inspector
// front-ends under their prefixes. Every answer forbids caching by the browser; a `FileCache`
// keeps bodies of files served before while they stay unchanged on the disk.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.hpp"

namespace kelmora::static_files {

//! Bodies of small regular files, each kept with the identity, size and times the file had when
//! it was read. A body is served again only while `stat` of its path still shows all of them, so
//! a file replaced or rewritten is read anew. File times tick coarsely, so a file changed within
//! `settle` of its read is not kept: a second change in the same tick would not show. Thread-safe.
class FileCache {
 public:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };

  explicit FileCache(std::size_t max_file_bytes = std::size_t{1} << 20,
                     std::size_t max_total_bytes = std::size_t{32} << 20,
                     std::chrono::nanoseconds settle = std::chrono::seconds(2));

  //! The body kept for `path` when it was read with `stamp`.
  std::shared_ptr<const std::string> find(const std::string& path, const Stamp& stamp) const;
  //! Keeps `body` for `path` unless it is too large; the oldest-kept bodies give way past the total.
  void store(const std::string& path, const Stamp& stamp, std::string body);

  //! Makes the prepared answer for a kept body (none when it cannot be prepared); `relative_path`
  //! is the file's path below the served folder.
  using Prepare = std::shared_ptr<const http::PreparedAnswer> (*)(std::string_view relative_path,
                                                                  std::shared_ptr<const std::string> body,
                                                                  std::optional<std::string_view> access_token);
  //! The answer prepared from the body kept for `path` when it was read with `stamp`, with the
  //! access cookie for `access_token` when given; made by `prepare` on first use and kept with
  //! the body.
  std::shared_ptr<const http::PreparedAnswer> find_prepared(const std::string& path, const Stamp& stamp,
                                                            std::string_view relative_path,
                                                            std::optional<std::string_view> access_token,
                                                            Prepare prepare) const;

 private:
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const std::string> body;
    std::uint64_t order = 0;
    // Prepared answers without and with the cookie (for `cookie_token`), made on first use.
    mutable std::shared_ptr<const http::PreparedAnswer> plain = nullptr, with_cookie = nullptr;
    mutable std::string cookie_token = {};
  };
  std::size_t max_file_bytes_;
  std::size_t max_total_bytes_;
  std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t total_bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

//! Which files below the served folder may be answered with.
enum class FileRule {
  any,  //!< whatever the path names, links followed anywhere
  //! only a file whose real path lies below the folder's real path and that, like every folder
  //! between, is owned by this user (or root) and writable by nobody else
  owned_below_root,
};

//! The common core. Never fails otherwise: 405 for a method other than GET/HEAD, 404 when `prefix`
//! does not start the URI's path, 400 for a ".." component, 404 for a missing or unreadable file
//! or one that `rule` leaves out (with `index_fallback`, anything but a regular file serves
//! "index.html" first), 500 when the cookie for `access_token` is not header text; each with no
//! headers and an empty body.
//! The query is ignored and percent-escapes are taken literally. Blocking file I/O runs inline;
//! with a `cache`, bodies read are kept there and unchanged cached files are not read again.
http::Response serve_static_inner(const std::filesystem::path& root, std::string_view method, std::string_view uri,
                                  std::optional<std::string_view> prefix, bool index_fallback,
                                  std::optional<std::string_view> access_token, FileCache* cache = nullptr,
                                  FileRule rule = FileRule::any);

//! The answer `serve_static_inner` would give with `cache`, when it needs no file read: only
//! `stat` calls, which never wait for a file's content or a writer. None when a file must be
//! opened (not cached, changed, missing, or not a regular file).
std::optional<http::Response> serve_static_cached(const FileCache& cache, const std::filesystem::path& root,
                                                  std::string_view method, std::string_view uri,
                                                  std::optional<std::string_view> prefix, bool index_fallback,
                                                  std::optional<std::string_view> access_token);

//! `serve_static_cached`, with the file's answer prepared for the wire (`Response::prepared`) and
//! kept in `cache` beside the body: the same bytes reach the client.
std::optional<http::Response> serve_static_prepared(const FileCache& cache, const std::filesystem::path& root,
                                                    std::string_view method, std::string_view uri,
                                                    std::optional<std::string_view> prefix, bool index_fallback,
                                                    std::optional<std::string_view> access_token);

//! The browser client: index fallback on. The caller passes the token only for a peer that should
//! receive the access cookie.
http::Response serve_static(const std::filesystem::path& client_root, std::string_view method, std::string_view uri,
                            std::optional<std::string_view> access_token, FileCache* cache = nullptr);

//! Files below `prefix` (for example "/webkit-inspector-ui"): no index fallback, never a cookie.
http::Response serve_static_under(const std::filesystem::path& root, std::string_view prefix, std::string_view method,
                                  std::string_view uri, FileRule rule = FileRule::any);

}  // namespace kelmora::static_files
