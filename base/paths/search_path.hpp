#pragma once
// Finding a program by name on the executable search path.
#include <string>
#include <string_view>

namespace kelmora::paths {

//! The first executable file `name` in the directories of PATH (of the settings store;
//! "/usr/bin:/bin" when unset), or `name` unchanged when there is none.
std::string find_on_search_path(std::string_view name);

}  // namespace kelmora::paths
