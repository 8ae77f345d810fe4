/*
 * Feeds request paths to safe_relative_path and compares the relative path or the refusal that
 * comes back. A dot-dot segment is refused even where the result would stay inside the root, as in
 * /a/../b.
 */
#include "static_files/safe_path.hpp"

#include <gtest/gtest.h>

namespace kelmora::static_files {
namespace {

TEST(SafeRelativePath, MapsRequestPathsBelowTheRoot) {
  struct Case {
    std::string_view input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"///", "index.html"},
      {"/a//b/./c", "a/b/c"},
      {"a/b", "a/b"},
      {"/a/", "a"},
      {"/./", ""},  // the root itself
      {"/..a/b..", "..a/b.."},
      {"/%2e%2e/x", "%2e%2e/x"},  // escapes are not decoded
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/./../x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto result = safe_relative_path(c.input);
    // Fatal on purpose: once both sides agree, a set result guarantees that c.expected may be
    // dereferenced too.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->native(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace kelmora::static_files
