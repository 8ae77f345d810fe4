/*
 * Makes the access token, the pairing code and the server id out of kernel random bytes and a
 * SHA-256 digest. Both generators go through access_token_from and pass its error on.
 * generate_pairing_code draws a token of its own and returns only the code, so the code bears no
 * relation to a token generated separately.
 */
#include "auth/token.hpp"

#include "random/random_bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace kelmora::auth {
namespace {

constexpr std::size_t token_bytes = 32;
constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += hex_digits[bytes[i] >> 4];
    out += hex_digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

namespace detail {

error::Result<std::string> access_token_from(const RandomRead& read) {
  std::array<unsigned char, token_bytes> bytes{};
  if (auto filled = random::fill_from(read, bytes); !filled.ok()) return std::move(filled).error();
  std::string token = to_hex(bytes.data(), bytes.size());
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimized away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string pairing_code_from_token(std::string_view token) {
  std::uint32_t value = 0;
  std::string_view head = token.substr(0, 8);
  // Eight hex digits just fit 32 bits, so this cannot overflow: "deadbeef" is 3735928559 and gives
  // "928559", "0000002a" gives "000042".
  std::from_chars(head.data(), head.data() + head.size(), value, 16);
  return fmt::format("{:06}", value % 1'000'000);
}

}  // namespace detail

error::Result<std::string> generate_access_token() { return detail::access_token_from(random::kernel_read); }

error::Result<std::string> generate_pairing_code() {
  auto token = generate_access_token();
  if (!token) return std::move(token).error();
  return detail::pairing_code_from_token(*token);
}

std::string server_identity_for_token(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The size check guarantees the 8 bytes that to_hex reads below, which become 16 characters.
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 8)
    throw std::logic_error("SHA-256 is unavailable in this OpenSSL build");
  return to_hex(digest.data(), 8);
}

}  // namespace kelmora::auth
