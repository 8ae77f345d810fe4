/*
 * Checks two lookups: a character to its key code and shift state on a US keyboard, and the name
 * of a screen edge to its number. Neither lookup reports an error of its own; input it does not
 * know yields an empty optional.
 */
#include "batch/hid_keys.hpp"

#include <gtest/gtest.h>

namespace kelmora::batch {
namespace {

// Two characters on one key share a code and differ in shift: `/` and `?` are both 56. Carriage
// return and newline both give 40. Delete (0x7f), NUL and letters outside ASCII have no key.
TEST(HidKeys, CharactersOfAUsKeyboard) {
  struct Case {
    char32_t c;
    std::optional<HidKey> key;
  } cases[] = {
      {U'a', HidKey{4, false}},  {U'z', HidKey{29, false}}, {U'A', HidKey{4, true}},   {U'Z', HidKey{29, true}},
      {U'1', HidKey{30, false}}, {U'0', HidKey{39, false}}, {U'!', HidKey{30, true}},  {U'@', HidKey{31, true}},
      {U')', HidKey{39, true}},  {U'?', HidKey{56, true}},  {U'/', HidKey{56, false}}, {U'\\', HidKey{49, false}},
      {U'|', HidKey{49, true}},  {U'`', HidKey{53, false}}, {U'~', HidKey{53, true}},  {U'"', HidKey{52, true}},
      {U'\t', HidKey{43, false}}, {U'\n', HidKey{40, false}}, {U'\r', HidKey{40, false}}, {U' ', HidKey{44, false}},
      {U'\u00e9', std::nullopt}, {U'\x7f', std::nullopt},   {U'\0', std::nullopt},     {U'\u0410', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hid_for_character(c.c), c.key) << static_cast<std::uint32_t>(c.c);
}

// Only blanks around the word are dropped, so "lef t" stays unknown. "none" is a known word with
// the value 0, which is not the same as no value.
TEST(HidKeys, EdgeWordsAreTrimmedAndCaseFolded) {
  struct Case {
    const char* word;
    std::optional<std::uint32_t> code;
  } cases[] = {{"none", 0u},      {"  Left ", 1u}, {"top", 2u},        {"BOTTOM", 3u},
               {"right\n", 4u},   {"diagonal", std::nullopt}, {"", std::nullopt}, {"lef t", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(edge_name_to_hid_value(c.word), c.code) << c.word;
}

}  // namespace
}  // namespace kelmora::batch
