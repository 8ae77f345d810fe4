#pragma once
// Where the Chrome DevTools front end served under /chrome-devtools-ui is found on the local
// disk: the directory the setting names, else the first of the candidate directories near the
// working directory, then near the executable. Looked up anew on every call.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmora::devtools {

//! The setting that names the front-end root; it is used only when it names one.
inline constexpr std::string_view kChromeDevToolsFrontendRootSetting = "KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT";

//! Whether "inspector.html" and "entrypoints/inspector/inspector.js" below `path` are regular
//! files (links followed).
bool is_devtools_frontend_root(const std::filesystem::path& path);

//! For `base` and then each ancestor, in that order: "node_modules/@react-native/debugger-frontend/
//! dist/third-party/front_end", "chrome-devtools-ui" and "packages/client/dist/chrome-devtools-ui"
//! below it. The walk ends after the first directory that is the home folder (the setting HOME)
//! or holds a ".git" entry (a repository's top), else at the file-system root, so that a front
//! end in a shared folder above the home or the project is never picked up.
std::vector<std::filesystem::path> devtools_frontend_candidates_from(const std::filesystem::path& base);

//! The setting's directory when it is a front-end root, else the first root among the
//! candidates of the working directory and then of the executable's directory that only this
//! user (or root) can change: a candidate is passed over when the folder it was looked for in,
//! or the candidate or any folder above its real location, is owned by another user or may be
//! written by others (a sticky shared folder, such as the temporary directory, only above the
//! candidate's own parent). None without.
std::optional<std::filesystem::path> chrome_devtools_frontend_root();

}  // namespace kelmora::devtools
