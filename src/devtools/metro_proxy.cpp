/*
 * Checks and encodes upstream paths, classifies assets by extension and media type, and rewrites
 * text bodies. `rewrite_metro_proxy_asset` joins the pieces: it lets through what
 * `is_metro_text_asset` declines, replaces the loopback origins, and then scans the result once
 * for front-end markers. Nothing here keeps state between calls.
 */
#include "devtools/metro_proxy.hpp"

#include <array>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::array<std::string_view, 2> kFrontendMarkers = {"/rozenite/", "/debugger-frontend/"};
// A marker counts only where a path can begin, after one of these or at the start of the body. In
// "lib/rozenite/x" the character before the slash is "b", so that text stays as it is.
constexpr std::string_view kMarkerDelimiters = "\t\n\f\r \"'(,:;=[`{";
constexpr std::array<std::string_view, 6> kTextExtensions = {"js", "mjs", "css", "map", "html", "json"};
constexpr std::array<std::string_view, 5> kTextMediaTypes = {"application/json", "application/javascript",
                                                             "application/ecmascript", "application/x-javascript",
                                                             "application/manifest+json"};
// What browsers sniff a document type for, as for a missing one.
constexpr std::array<std::string_view, 4> kSniffedMediaTypes = {"", "unknown/unknown", "application/unknown", "*/*"};

//! The lower-cased extension of the last non-empty component of `path` (up to its "?"); none
//! for a component without a "." past its first character.
std::optional<std::string> path_extension(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Without a "/" `rfind` gives `npos`, and adding 1 wraps to 0, so the whole path is the
  // component.
  const std::string_view component = path.substr(path.rfind('/') + 1);
  const auto dot = component.rfind('.');
  // "/a/main.bundle.JS?x=1" gives "js", while "/a/.map" gives none because its dot comes first.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::ascii_lower(component.substr(dot + 1));
}

// Drops the parameters after ";": "Text/HTML; charset=utf-8" becomes "text/html". A missing header
// stays none, which callers can tell from a blank one.
std::optional<std::string> media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  return text::ascii_lower(text::trim_unicode(content_type->substr(0, content_type->find(';'))));
}

bool is_path_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Builds the result in one pass and never searches the inserted text again. `from` must not be
// empty, since the search would then stay at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  // A match leaves `at` past the replaced text, so 0 means that nothing was found and `text` can
  // stay untouched.
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

bool is_metro_proxy_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  for (unsigned char c : path)
    if (c < 32 || c == 127 || c == '\\') return false;
  // Looks at whole segments, so "/a/..b" passes and "/a/.." does not. The step past the last
  // segment sets `start` to the size plus one, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Expects a decoded path: "%" is itself encoded, so "%20" would become "%2520". "?" and "#" are
// encoded too and therefore stay part of the path.
std::string encode_metro_proxy_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (is_path_byte(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string metro_proxy_prefix(std::uint16_t port) { return fmt::format("/api/metro/{}", port); }

bool is_metro_text_asset(std::string_view path, std::optional<std::string_view> content_type) {
  // An extension outside the list does not settle the matter; the media type then decides.
  if (const auto extension = path_extension(path)) {
    for (auto text : kTextExtensions)
      if (*extension == text) return true;
  }
  const auto type = media_type(content_type);
  if (!type) return false;
  if (type->starts_with("text/")) return true;
  for (auto text : kTextMediaTypes)
    if (*type == text) return true;
  return false;
}

bool is_metro_document_asset(std::string_view path, std::optional<std::string_view> content_type) {
  if (path_extension(path) == "html") return true;
  const std::string type = media_type(content_type).value_or("");
  for (auto sniffed : kSniffedMediaTypes)
    if (type == sniffed) return true;
  return type == "text/html" || type == "text/xml" || type == "application/xml" || type.ends_with("+xml");
}

bool is_metro_script_asset(std::string_view path, std::optional<std::string_view> content_type) {
  const auto extension = path_extension(path);
  if (extension == "js" || extension == "mjs" || extension == "css" || extension == "map") return true;
  const std::string type = media_type(content_type).value_or("");
  return type == "text/javascript" || type == "application/javascript" || type == "application/ecmascript" ||
         type == "application/x-javascript" || type == "text/css";
}

std::string rewrite_metro_proxy_asset(std::uint16_t port, std::string_view path, std::optional<std::string_view> content_type,
                                      std::string body) {
  if (!is_metro_text_asset(path, content_type) || !text::is_valid_utf8(body)) return body;
  const std::string prefix = metro_proxy_prefix(port);
  for (auto host : {"127.0.0.1", "localhost", "[::1]"}) replace_all(body, fmt::format("http://{}:{}", host, port), prefix);

  std::string out;
  out.reserve(body.size());
  const std::string_view text = body;
  // Everything before `copied` is already in `out`. Text between markers is appended only when the
  // next marker or the end is reached.
  std::size_t copied = 0;
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at)) {
    // An origin replaced above is not prefixed twice: in "/api/metro/8081/rozenite/" the marker
    // follows a digit, which is no delimiter.
    const bool after_delimiter = at == 0 || kMarkerDelimiters.find(text[at - 1]) != std::string_view::npos;
    std::size_t marker_size = 0;
    if (after_delimiter) {
      for (auto marker : kFrontendMarkers)
        if (text.substr(at).starts_with(marker)) marker_size = marker.size();
    }
    if (marker_size == 0) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(prefix);
    out.append(text.substr(at, marker_size));
    at += marker_size;
    copied = at;
  }
  // No marker was found, so `body`, with its origins already replaced, is the result.
  if (copied == 0) return body;
  out.append(text.substr(copied));
  return out;
}

}  // namespace kelmora::devtools
