#pragma once
// Content types of the static client's files, chosen by file-name extension alone.
#include <filesystem>
#include <string_view>

namespace kelmora::static_files {

//! The extension is the text after the file name's last "." unless that dot starts the name; it is
//! compared exactly (letter case included). Unknown or missing extensions give "application/octet-stream".
std::string_view content_type_for_path(const std::filesystem::path& path);

//! The same for a path held as text ("/"-separated).
std::string_view content_type_for_path_text(std::string_view path);

}  // namespace kelmora::static_files
