#pragma once
// Full Unicode lower-casing of UTF-8 text, independent of the locale: one-to-many mappings
// (U+0130 becomes "i" and a combining dot) and the final form of a capital sigma at the end of
// a word. Log entries are searched through it.
#include <string>
#include <string_view>

namespace kelmora::native::bridge {

//! `text` lower-cased. Bytes that are not part of a valid UTF-8 sequence are kept unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace kelmora::native::bridge
