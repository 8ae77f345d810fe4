#pragma once
// Finding a program by name on the executable search path.
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::paths {

//! The first executable file `name` in the absolute directories of PATH (of the settings store;
//! "/usr/bin:/bin" when unset); relative entries such as "." or "bin" are skipped. None when no
//! directory holds one, so a bare name never falls back to the working directory.
std::optional<std::string> find_on_search_path(std::string_view name);

}  // namespace kelmora::paths
