#pragma once
// The three values that identify and protect one running service: the access token (the API
// secret), the pairing code a person types to obtain it, and the server id, a public
// fingerprint of the token that tells service instances apart without revealing it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "random/random_bytes.hpp"

namespace kelmora::auth {

//! 32 bytes from the kernel's secure random source as 64 lower-case hex characters.
//! Fails with "no secure random source available" (and the system's reason) when the
//! kernel cannot supply them; there is deliberately no weaker fallback.
error::Result<std::string> generate_access_token();

//! Six decimal digits, leading zeros kept, derived from a fresh access token.
error::Result<std::string> generate_pairing_code();

//! First 16 lower-case hex characters of SHA-256 over the token's bytes.
std::string server_identity_for_token(std::string_view token);

//! Seams of the generators, public for tests.
namespace detail {
//! Reads up to `size` random bytes into `buffer`, like getrandom(2): the count read, or -1
//! with errno set.
using RandomRead = random::RandomRead;

//! The token generator over an arbitrary source: retries EINTR, continues after short reads.
error::Result<std::string> access_token_from(const RandomRead& read);

//! The first 8 hex characters of `token` as an unsigned 32-bit number, modulo 1,000,000,
//! zero-padded to 6 digits. `token` must start with 8 hex characters.
std::string pairing_code_from_token(std::string_view token);
}  // namespace detail

}  // namespace kelmora::auth
