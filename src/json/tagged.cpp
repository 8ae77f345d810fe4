/*
 * Separates the member or element that names a variant from the rest of a JSON value. The tag is
 * handed out as a pointer into the input, which must therefore outlive it, while the rest is a new
 * value built from copies.
 */
#include "json/tagged.hpp"

#include <fmt/format.h>

#include "json/decoder.hpp"

namespace kelmora::json {

bool split_tagged(const Value& value, std::string_view key, std::string_view name, TaggedValue& out, Decoder& d) {
  out.tag = nullptr;
  if (value.is_object()) {
    Value::Object others;
    for (const auto& member : value.members()) {
      if (member.key != key) {
        others.push_back(member);
        continue;
      }
      if (out.tag) return d.fail(fmt::format("duplicate field `{}`", key), member.key_end);
      out.tag = &member.value;
    }
    if (!out.tag) return d.fail(fmt::format("missing field `{}`", key), value.end());
    out.rest = Value::object(std::move(others));
  } else if (value.is_array()) {
    const auto& items = value.items();
    if (items.empty()) return d.fail(fmt::format("missing field `{}`", key), value.end());
    out.tag = &items.front();
    out.rest = Value::array(Value::Array(items.begin() + 1, items.end()));
  } else {
    return d.invalid_type(value, fmt::format("internally tagged enum {}", name));
  }
  // By now `out` is filled in, so callers must go by the returned result and not by `out.tag`.
  if (!out.tag->is_string()) return d.invalid_type(*out.tag, "variant identifier");
  return true;
}

}  // namespace kelmora::json
