#pragma once
// Byte offsets to line and column, for a reader that moves forward through one text.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "json/value.hpp"

namespace kelmora::json {

class TextPositions {
 public:
  explicit TextPositions(std::string_view text) : text_(text) {}

  //! The position after the first `offset` bytes: line 1 + newlines seen, column = bytes since
  //! the last newline.
  Position at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < offset_) *this = TextPositions(text_);
    for (; offset_ < offset; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
    }
    return Position{line_, offset - line_start_};
  }

  //! The position that includes the byte at `offset` (the end of the text when there is none).
  Position including(std::size_t offset) { return at(std::min(offset + 1, text_.size())); }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace kelmora::json
