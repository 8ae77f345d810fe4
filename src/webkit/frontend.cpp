/*
 * Finds the installed inspector's resources and splices the host's styles and scripts into its
 * entry page, in place of the main script tag.
 */
#include "webkit/frontend.hpp"

#include <system_error>

#include <frontend_host_assets.inc>

#include "platform/host_paths.hpp"

namespace kelmora::webkit {

namespace {

constexpr std::string_view kSeparator = "\n    ";
constexpr std::string_view kLocalizedStringsTag = R"(<script src="en.lproj/localizedStrings.js"></script>)";
constexpr std::string_view kRefreshLayersScript =
    R"(<script>if (typeof localizedStrings === "object" && localizedStrings && !localizedStrings["Refresh layers"]) )"
    R"(localizedStrings["Refresh layers"] = "Refresh layers";</script>)";

}  // namespace

std::optional<std::filesystem::path> webkit_inspector_ui_root() {
  for (auto candidate : kWebInspectorUiCandidates) {
    auto main_html = platform::host_path(std::string(candidate) + "/Main.html");
    // With the error code, a path that cannot be examined counts as no match instead of throwing,
    // and the next candidate is tried.
    std::error_code error;
    if (std::filesystem::is_regular_file(main_html, error)) return main_html.parent_path();
  }
  return std::nullopt;
}

std::string frontend_host_block() {
  std::string block;
  block.reserve(assets::kFrontendHostStyle.size() + assets::kFrontendHostScript.size() + 512);
  // Order matters: the second script patches the `localizedStrings` object that the first one
  // loads, and the main script comes last so that the host script stands before it.
  block.append(kLocalizedStringsTag).append(kSeparator);
  block.append(kRefreshLayersScript).append(kSeparator);
  block.append("<style>\n").append(assets::kFrontendHostStyle).append("</style>").append(kSeparator);
  block.append("<script>\n").append(assets::kFrontendHostScript).append("</script>").append(kSeparator);
  block.append(kFrontendMainScriptTag);
  return block;
}

std::string inject_frontend_host(std::string_view html) {
  // The inserted block contains this tag again, so a second pass over the result would insert a
  // second block.
  const auto at = html.find(kFrontendMainScriptTag);
  if (at == std::string_view::npos) return std::string(html);
  std::string page;
  const auto block = frontend_host_block();
  page.reserve(html.size() + block.size());
  page.append(html.substr(0, at)).append(block).append(html.substr(at + kFrontendMainScriptTag.size()));
  return page;
}

}  // namespace kelmora::webkit
