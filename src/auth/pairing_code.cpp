#include "auth/pairing_code.hpp"

#include <openssl/crypto.h>

#include <string>

namespace kelmora::auth {
namespace {

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace

bool pairing_code_matches(const config::Config& config, std::string_view submitted) {
  if (!config.pairing_code) return false;
  std::string expected = ascii_digits(*config.pairing_code);
  std::string given = ascii_digits(submitted);
  if (expected.empty()) return false;
  // The length of a code is not secret; its digits are, so no early exit on a mismatch.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace kelmora::auth
