#pragma once
// Serves files of a directory over GET and HEAD: the browser client at the root, the inspector
// front-ends under their prefixes. Every answer forbids caching; nothing is cached here either.
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace kelmora::static_files {

//! The common core. Never fails otherwise: 405 for a method other than GET/HEAD, 404 when `prefix`
//! does not start the URI's path, 400 for a ".." component, 404 for a missing or unreadable file
//! (with `index_fallback`, anything but a regular file serves "index.html" first), 500 when the
//! cookie for `access_token` is not header text; each with no headers and an empty body.
//! The query is ignored and percent-escapes are taken literally. Blocking file I/O runs inline.
http::Response serve_static_inner(const std::filesystem::path& root, std::string_view method, std::string_view uri,
                                  std::optional<std::string_view> prefix, bool index_fallback,
                                  std::optional<std::string_view> access_token);

//! The browser client: index fallback on. The caller passes the token only for a peer that should
//! receive the access cookie.
http::Response serve_static(const std::filesystem::path& client_root, std::string_view method, std::string_view uri,
                            std::optional<std::string_view> access_token);

//! Files below `prefix` (for example "/webkit-inspector-ui"): no index fallback, never a cookie.
http::Response serve_static_under(const std::filesystem::path& root, std::string_view prefix, std::string_view method,
                                  std::string_view uri);

}  // namespace kelmora::static_files
