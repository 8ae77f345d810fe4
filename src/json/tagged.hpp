#pragma once
// Values of an internally tagged enum, in either of its two forms: an object whose `key` member
// names the variant (`{"type": "touch", "x": 0.5, …}`), or an array whose first element does
// (`["touch", 0.5, …]`). The reader splits off the tag; the caller reads the variant it names
// from what is left.
#include <string_view>

#include "json/value.hpp"

namespace kelmora::json {

class Decoder;

struct TaggedValue {
  //! The tag, a string; it points into the value that was split.
  const Value* tag = nullptr;
  //! The object's other members in their order, or the array's other elements.
  Value rest;
};

//! Splits `value`, walking an object's members once. Refusals are recorded in `d`: any other
//! kind of value is "invalid type: …, expected internally tagged enum <name>"; an object
//! without `key` or an empty array is "missing field `<key>`" (at the value's end), a second
//! `key` member "duplicate field `<key>`" (at its key), and a tag that is not a string
//! "invalid type: …, expected variant identifier".
bool split_tagged(const Value& value, std::string_view key, std::string_view name, TaggedValue& out, Decoder& d);

}  // namespace kelmora::json
