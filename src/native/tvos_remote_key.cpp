/*
 * Maps a touch phase to an optional key so that a whole touch gives one press: "began", "moved",
 * "ended" yield success without a key twice, then 40.
 */
#include "native/tvos_remote_key.hpp"

#include "text/ascii.hpp"

namespace kelmora::native::bridge {

error::AppResult<std::optional<std::uint16_t>> tvos_remote_key_for_touch_phase(std::string_view phase) {
  const std::string word = text::ascii_lower(text::trim(phase));
  if (word == "began" || word == "moved" || word == "down") return std::optional<std::uint16_t>();
  if (word == "ended" || word == "cancelled" || word == "up") return std::optional<std::uint16_t>(40);
  return error::AppError::bad_request("`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
}

}  // namespace kelmora::native::bridge
