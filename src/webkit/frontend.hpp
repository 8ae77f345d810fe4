#pragma once
// The WebKit inspector front end served from the installed WebInspectorUI framework: where its
// resources are, and the entry page rewritten to run in a browser tab with this service's host.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::webkit {

//! The framework's resource directories, in the order they are tried.
inline constexpr std::array<std::string_view, 2> kWebInspectorUiCandidates = {
    "/System/Cryptexes/OS/System/Library/PrivateFrameworks/WebInspectorUI.framework/Versions/A/Resources",
    "/System/Library/PrivateFrameworks/WebInspectorUI.framework/Resources",
};

//! The tag of Main.html that the host block replaces.
inline constexpr std::string_view kFrontendMainScriptTag = R"(<script src="Main.js"></script>)";

//! The first candidate (in the platform overlay when it holds it) with a regular file
//! "Main.html"; looked up anew on every call.
std::optional<std::filesystem::path> webkit_inspector_ui_root();

//! The block that takes the Main.js tag's place: the English strings, the "Refresh layers"
//! string, the host style sheet, the host script and the Main.js tag again, each after a line
//! break and four spaces.
std::string frontend_host_block();

//! `html` with its first Main.js tag replaced by the host block; unchanged without the tag.
std::string inject_frontend_host(std::string_view html);

}  // namespace kelmora::webkit
