/*
 * Draws 16 random bytes, overwrites the version and variant bits and prints the result as hex.
 */
#include "random/uuid.hpp"

#include <array>
#include <cstdio>

#include "random/random_bytes.hpp"

namespace kelmora::random {

error::Result<std::string> random_uuid() {
  std::array<unsigned char, 16> b{};
  KELMORA_TRY(random_bytes(b));
  // The high half becomes 4, so 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so 0xFF turns into 0xBF and the digit is one of 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text);
}

}  // namespace kelmora::random
