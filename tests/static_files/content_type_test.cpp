/*
 * Runs one table of paths through content_type_for_path and compares each result with the type
 * string expected. The last extension of the final path component decides, so app.js.map is JSON,
 * and letter case matters: App.JS falls back to application/octet-stream.
 */
#include "static_files/content_type.hpp"

#include <gtest/gtest.h>

namespace kelmora::static_files {
namespace {

TEST(ContentTypeForPath, ChoosesByExactExtensionOfTheFileName) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  constexpr std::string_view octet = "application/octet-stream";
  // A trailing slash still leaves app.js as the file name, but app.js/readme is judged by readme.
  // A leading dot starts a name, not an extension, so .html is octet.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"core.wasm", "application/wasm"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"logo.webp", "image/webp"},
      {"logo.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"/root/dir/app.js/", "text/javascript; charset=utf-8"},
      {"\xff\xfe.png", "image/png"},
      {"App.JS", octet},
      {"page.HTML", octet},
      {".html", octet},
      {"dir/.html", octet},
      {"name.", octet},
      {"README", octet},
      {"archive.tar.gz", octet},
      {"app.js/readme", octet},
      {"weird.\xff", octet},
      {"", octet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(content_type_for_path(std::filesystem::path(c.path)), c.type);
  }
}

}  // namespace
}  // namespace kelmora::static_files
