#pragma once
// The Metro bundler proxy's pure pieces: which upstream paths it forwards, how a checked path
// goes onto the request line, and how text assets are rewritten so that the bundler's absolute
// loopback URLs and its front end's root-relative paths lead back into the proxy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::devtools {

//! A decoded upstream path that may be forwarded: "/" first but not "//", no control byte,
//! backslash or DEL, and no ".." segment.
bool is_metro_proxy_path(std::string_view path);

//! `path` percent-encoded for a request line: every byte but the unreserved and sub-delim
//! characters, ":", "@" and "/" becomes "%XX".
std::string encode_metro_proxy_path(std::string_view path);

//! "/api/metro/{port}".
std::string metro_proxy_prefix(std::uint16_t port);

//! Whether the asset counts as text to rewrite: by the extension of `path` (js, mjs, css, map,
//! html, json, in any case), else by the media type of `content_type`.
bool is_metro_text_asset(std::string_view path, std::optional<std::string_view> content_type);

//! Whether a browser may render the asset as a document that runs scripts: the extension html,
//! an HTML, XHTML, SVG or other XML media type, or no usable media type (the browser sniffs).
bool is_metro_document_asset(std::string_view path, std::optional<std::string_view> content_type);

//! Whether the asset is a script, a style sheet or a source map: the extension js, mjs, css or
//! map, else a JavaScript or CSS media type.
bool is_metro_script_asset(std::string_view path, std::optional<std::string_view> content_type);

//! The body to send to the client: a text asset that is valid UTF-8 with the port's loopback
//! "http://" origins replaced by the proxy prefix, and the front-end markers "/debugger-frontend/"
//! and "/rozenite/" after a delimiter (or at the start) prefixed with it; anything else unchanged.
std::string rewrite_metro_proxy_asset(std::uint16_t port, std::string_view path, std::optional<std::string_view> content_type,
                                      std::string body);

}  // namespace kelmora::devtools
