/*
 * Finds a path's last component, cuts its extension at the last dot and scans a fixed table for
 * it. A path that fails at either step gets the octet-stream default, and the filesystem overload
 * passes its native text to the text overload.
 */
#include "static_files/content_type.hpp"

#include <array>
#include <utility>

namespace kelmora::static_files {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
}};

// The last component, with trailing separators and "." components ignored; empty when there is none.
std::string_view file_name(std::string_view path) {
  // Dropping a "/." can expose another separator or "/.", so both steps repeat: "a/b.js/./"
  // becomes "a/b.js/.", then "a/b.js".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".." ? std::string_view{} : name;
}

}  // namespace

// The returned view points at a string literal, so it stays valid after `path` is gone.
std::string_view content_type_for_path_text(std::string_view path) {
  const auto name = file_name(path);
  const auto dot = name.rfind('.');
  // ".html" has its dot at 0 and gets the default; "a." passes, but its empty extension matches no
  // entry.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const auto extension = name.substr(dot + 1);
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return kOctetStream;
}

std::string_view content_type_for_path(const std::filesystem::path& path) {
  return content_type_for_path_text(path.native());
}

}  // namespace kelmora::static_files
