/*
 * Checks that `Held` behaves as an owning value around one nlohmann JSON tree: how it copies,
 * moves, compares and is decoded. Default construction, moving from it and `take` all leave or
 * give null, so there is no separate empty state to handle.
 */
#include "json/held.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::json {
namespace {

TEST(Held, CopiesAreDeepAndMovesLeaveNull) {
  Held original(nlohmann::json{{"a", 1}});
  Held copy = original;
  Held assigned;
  assigned = original;
  // Replacing the source after both copies were made would show through in them if they shared its
  // tree.
  original = Held(nlohmann::json::array({1, 2}));
  // The inner parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(copy.get(), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(assigned.get(), (nlohmann::json{{"a", 1}}));

  Held moved = std::move(copy);
  EXPECT_EQ(moved.get(), (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(copy.get().is_null());  // NOLINT(bugprone-use-after-move)

  // `take` is called on an rvalue and moves the tree out, leaving null behind.
  EXPECT_EQ(std::move(moved).take(), (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(moved.get().is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(Held().get().is_null());
  EXPECT_TRUE(Held().take().is_null());
  EXPECT_EQ(Held::empty_object().get(), nlohmann::json::object());
}

TEST(Held, ValuesAreStoredAsTheLibraryStoresThemAndCompareByIt) {
  EXPECT_TRUE(Held(42).get().is_number_integer());
  EXPECT_TRUE(Held(42u).get().is_number_unsigned());
  EXPECT_EQ(kelmora::json::dump(Held(-7).get()), "-7");
  // A string of digits stays a string; the constructor does not parse its argument as JSON.
  EXPECT_EQ(Held("12").get(), nlohmann::json("12"));
  EXPECT_EQ(Held(std::string("x")).get(), nlohmann::json("x"));
  EXPECT_TRUE(Held(nullptr).get().is_null());

  EXPECT_EQ(Held(), Held(nullptr));
  EXPECT_EQ(Held(1), Held(nlohmann::json(1.0)));  // the library's number equality
  EXPECT_NE(Held(1), Held("1"));
}

TEST(Held, DecodesAnyValueAsTheFreeFormReaderDoes) {
  for (const char* text : {R"({"b": [1, -2, 3.5], "a": null})", "null", R"("s")", "18446744073709551615"}) {
    // The parsed value is a temporary that dies with this statement, so the result must own what
    // it decoded.
    auto held = decode<Held>(*parse(text));
    auto free_form = decode<nlohmann::json>(*parse(text));
    ASSERT_TRUE(held.ok()) << text;
    ASSERT_TRUE(free_form.ok()) << text;
    // Library equality takes 1 and 1.0 as equal, so comparing the trees could miss a changed
    // number kind; the dumped text is compared instead.
    EXPECT_EQ(kelmora::json::dump(held->get()), kelmora::json::dump(*free_form)) << text;
  }
}

}  // namespace
}  // namespace kelmora::json
