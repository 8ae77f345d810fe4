/*
 * Checks a whole JSON tree before writing it, so that the outcome is settled before any text is
 * produced. The scan collects two flags and the writer then picks an error, an empty object or the
 * dumped text.
 */
#include "native/runtime/json_writer.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace kelmora::native {
namespace {

struct Scan {
  bool non_finite = false;
  bool invalid_text = false;
};

// Visits the full tree without stopping early, since a later NaN must outrank an invalid text
// found first; recursion goes as deep as the nesting.
void scan(const nlohmann::ordered_json& value, Scan& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!text::is_valid_utf8(key)) out.invalid_text = true;
        scan(member, out);
      }
      break;
    case nlohmann::ordered_json::value_t::array:
      for (const auto& element : value) scan(element, out);
      break;
    case nlohmann::ordered_json::value_t::string:
      if (!text::is_valid_utf8(value.get_ref<const std::string&>())) out.invalid_text = true;
      break;
    case nlohmann::ordered_json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) out.non_finite = true;
      break;
    default:
      break;
  }
}

}  // namespace

error::Result<std::string, NativeError> write_json(const nlohmann::ordered_json& value) {
  Scan found;
  scan(value, found);
  // Tested first: an object with both a NaN and an invalid text gives the error, not "{}".
  if (found.non_finite)
    return NativeError{std::string(kJsonErrorDomain), 1,
                       "The value holds a number that JSON cannot represent (NaN or infinity)."};
  if (found.invalid_text) return std::string("{}");
  return kelmora::json::dump(value);
}

}  // namespace kelmora::native
