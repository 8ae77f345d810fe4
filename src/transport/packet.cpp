/*
 * Turns raw codec bytes into optional text, repairing bad input on one path and refusing it on the
 * other.
 */
#include "transport/packet.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::transport::packet {

std::optional<std::string> FramePacket::session_codec(std::string_view raw) {
  auto decoded = text::utf8_lossy(raw);
  auto trimmed = text::trim_unicode(decoded);
  // Replacement characters are not white space, so wholly invalid input still yields text.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> FramePacket::android_codec(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace kelmora::transport::packet
