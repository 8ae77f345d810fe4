// The inspector front end's root search through the platform overlay, and the Main.html rewrite.
#include "webkit/frontend.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::webkit {
namespace {

// Reads in binary mode so that the bytes compare unchanged. A file that cannot be opened gives an
// empty string and no error, so callers have to check for that themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts matches that do not overlap, since each search resumes behind the previous match. `part`
// must not be empty: the position would then never advance.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(InjectFrontendHost, ReplacesTheFirstMainScriptTagOnly) {
  const std::string page = "<head>\n    <script src=\"Main.js\"></script>\n    <script src=\"Main.js\"></script>\n</head>";
  const auto rewritten = inject_frontend_host(page);
  // The inserted block ends with the Main.js tag itself, so replacing the tag still loads Main.js,
  // after the host's style and script.
  EXPECT_EQ(rewritten, "<head>\n    " + frontend_host_block() + "\n    <script src=\"Main.js\"></script>\n</head>");
  // One match is the tag at the end of the block, the other is the page's second tag, left as it
  // was.
  EXPECT_EQ(count(rewritten, kFrontendMainScriptTag), 2u);
}

// The match is byte for byte: another letter case, single quotes or an extra attribute is enough
// to leave the page alone, and an empty page stays empty.
TEST(InjectFrontendHost, LeavesAPageWithoutTheExactTagUnchanged) {
  for (std::string_view page : {"", "<html><body>no script</body></html>", "<script src=\"main.js\"></script>",
                                "<script src='Main.js'></script>", "<SCRIPT src=\"Main.js\"></SCRIPT>",
                                "<script src=\"Main.js\" defer></script>"})
    EXPECT_EQ(inject_frontend_host(page), page);
}

TEST(InjectFrontendHost, TheBlockIsTheStringsTheRefreshLayersEntryTheHostAndMainJsAgain) {
  const auto block = frontend_host_block();
  const std::string style = read_file(KELMORA_FRONTEND_HOST_STYLE);
  const std::string script = read_file(KELMORA_FRONTEND_HOST_SCRIPT);
  // Without these two checks a wrong path would read as empty text and show up only as a confusing
  // mismatch further down.
  ASSERT_FALSE(style.empty());
  ASSERT_FALSE(script.empty());
  const std::string expected = std::string(R"(<script src="en.lproj/localizedStrings.js"></script>)") + "\n    " +
                               R"(<script>if (typeof localizedStrings === "object" && localizedStrings && )"
                               R"(!localizedStrings["Refresh layers"]) localizedStrings["Refresh layers"] = )"
                               R"("Refresh layers";</script>)" +
                               "\n    <style>\n" + style + "</style>\n    <script>\n" + script +
                               "</script>\n    <script src=\"Main.js\"></script>";
  EXPECT_EQ(block, expected);
  // Neither the sheet nor the script may end its element early.
  EXPECT_EQ(count(block, "</style"), 1u);
  // The four are the localized strings, the inline refresh entry, the host script and Main.js.
  EXPECT_EQ(count(block, "</script"), 4u);
  // Inside script text an HTML comment opener can make the parser ignore a later closing script
  // tag, so the block must hold none.
  EXPECT_EQ(count(block, "<!--"), 0u);
}

// The overlay stands in for the Mac's disk: each case lays out Main.html files under it.
TEST(WebInspectorUiRoot, TakesTheFirstCandidateThatHoldsMainHtml) {
  const std::string first(kWebInspectorUiCandidates[0]);
  const std::string second(kWebInspectorUiCandidates[1]);
  struct Case {
    const char* name;
    std::vector<std::string> files;  // overlay-relative
    std::vector<std::string> directories;
    std::optional<std::string> root;
  } cases[] = {
      {"only the second", {second + "/Main.html"}, {}, second},
      {"both", {first + "/Main.html", second + "/Main.html"}, {}, first},
      {"first without Main.html", {first + "/Main.js", second + "/Main.html"}, {}, second},
      {"Main.html a directory", {second + "/Main.html"}, {first + "/Main.html"}, second},
      {"none", {second + "/Main.js"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    kelmora::testing::TempDir overlay;
    kelmora::testing::ScopedSettings settings;
    env::set("KELMORA_PLATFORM_ROOT", overlay.path().string());
    // The candidates are absolute, so the leading slash is dropped to place the file under the
    // overlay. The same is needed for the joins with `/` below, where an absolute right side would
    // replace the overlay path.
    for (const auto& file : c.files) overlay.write(file.substr(1), "<html></html>");
    // A directory named Main.html must not count as the file, so that case falls through to the
    // second candidate.
    for (const auto& directory : c.directories) std::filesystem::create_directories(overlay.path() / directory.substr(1));
    const auto root = webkit_inspector_ui_root();
    if (c.root) {
      ASSERT_TRUE(root) << c.name;
      EXPECT_EQ(*root, overlay.path() / c.root->substr(1)) << c.name;
    } else {
      EXPECT_FALSE(root) << c.name;
    }
  }
}

// The same process asks before the file exists, while it exists and after its removal. Remembering
// either a miss or a hit would fail one of the later checks.
TEST(WebInspectorUiRoot, IsLookedUpAnewOnEveryCall) {
  kelmora::testing::TempDir overlay;
  kelmora::testing::ScopedSettings settings;
  env::set("KELMORA_PLATFORM_ROOT", overlay.path().string());
  const std::string second(kWebInspectorUiCandidates[1]);
  EXPECT_FALSE(webkit_inspector_ui_root());
  const auto main_html = overlay.write(second.substr(1) + "/Main.html", "<html></html>");
  EXPECT_EQ(webkit_inspector_ui_root(), main_html.parent_path());
  std::filesystem::remove(main_html);
  EXPECT_FALSE(webkit_inspector_ui_root());
}

}  // namespace
}  // namespace kelmora::webkit
