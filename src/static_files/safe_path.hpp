#pragma once
// Request paths turned into paths below a served directory, refusing any that climb out of it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::static_files {

//! Every leading "/" is skipped; nothing left names "index.html". Otherwise repeated separators count
//! as one and "." components are dropped; a ".." component makes the path unsafe (none). The result may
//! be empty, naming the directory itself. Percent-escapes are taken literally.
std::optional<std::filesystem::path> safe_relative_path(std::string_view path);

//! The same rules, appending the components to `out` joined with "/" (no leading separator).
//! Returns false for an unsafe path; `out` then holds a partial result.
bool append_safe_relative_path(std::string_view path, std::string& out);

}  // namespace kelmora::static_files
