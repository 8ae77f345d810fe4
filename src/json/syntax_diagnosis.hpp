#pragma once
// Explains a syntax error found by the tokenizer in the reader's own words: given the offset
// after the last token that was accepted and what the grammar expects there, rescans the next
// token or two and names the first fault with its position.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/text_position.hpp"

namespace kelmora::json {

//! What may come after the last accepted token.
enum class Expect {
  Value,             //!< the document's value
  FirstKeyOrEnd,     //!< after "{"
  Colon,             //!< after a key
  ObjectCommaOrEnd,  //!< after a member's value
  FirstValueOrEnd,   //!< after "["
  ArrayCommaOrEnd,   //!< after an element
  End,               //!< after the document's value: only whitespace
};

//! "<what> at line L column C" for the first fault at or after `offset`, or nothing when the
//! next tokens are well-formed.
std::optional<std::string> diagnose_syntax_error(std::string_view text, std::size_t offset, Expect expect,
                                                 TextPositions& positions);

//! "<what> at line L column C".
std::string located(std::string_view what, Position at);

}  // namespace kelmora::json
