/*
 * Covers the secrets and identifiers made for the service: the random access token, the six-digit
 * pairing code taken from a token, and the server identity hashed from one. The real generators
 * are checked for shape alone, since their output is random. Exact values come from the inner
 * functions, which accept a scripted byte source or a given token.
 */
#include "auth/pairing_code.hpp"
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sample_config.hpp"

namespace kelmora::auth {
namespace {

// True for empty text as well, so the caller checks the length separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AccessToken, GeneratedTokensAreDistinct64CharacterLowerHex) {
  auto first = generate_access_token();
  auto second = generate_access_token();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  for (const auto& token : {*first, *second}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(is_lower_hex(token)) << token;
  }
  EXPECT_NE(*first, *second);
}

// A source that hands out bytes 0, 1, 2, … a few at a time and can fail on chosen calls.
struct ScriptedSource {
  std::size_t chunk = 5;
  std::vector<int> errors;  // errno for each leading call; 0 means "deliver"
  // Counts failed calls too, because errors is indexed by call and not by delivery.
  std::size_t calls = 0;
  unsigned char next = 0;

  // Follows the convention of read(): a byte count on success, or -1 with errno set. A failed call
  // leaves next alone, so the bytes delivered stay consecutive across interruptions.
  long operator()(unsigned char* buffer, std::size_t size) {
    std::size_t call = calls++;
    if (call < errors.size() && errors[call] != 0) {
      errno = errors[call];
      return -1;
    }
    std::size_t n = std::min(size, chunk);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = next++;
    return static_cast<long>(n);
  }
};

TEST(AccessToken, ShortReadsAndInterruptionsStillFillAllBytesInOrder) {
  // Calls 0 and 2 are interrupted and the others deliver: bytes 0 to 4 on call 1, then up to five
  // at a time. Since 32 is not a multiple of 5, the last delivery brings just two bytes. A reader
  // that restarted or skipped after EINTR would break the expected 00 to 1f sequence.
  ScriptedSource source{.chunk = 5, .errors = {EINTR, 0, EINTR}};
  auto token = detail::access_token_from(std::ref(source));
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += fmt::format("{:02x}", i);
  EXPECT_EQ(*token, expected);
}

TEST(AccessToken, MissingSourceIsAnErrorWithTheSystemReason) {
  ScriptedSource source{.errors = {ENOSYS}};
  auto token = detail::access_token_from(std::ref(source));
  ASSERT_FALSE(token.ok());
  // The chain holds the general message first and the system's reason for ENOSYS second.
  ASSERT_EQ(token.error().chain().size(), 2u);
  EXPECT_EQ(token.error().message(), "no secure random source available");
  EXPECT_NE(token.error().chain()[1].find(std::strerror(ENOSYS)), std::string::npos);

  // A source that keeps answering with nothing must not hang the caller.
  auto empty = detail::access_token_from([](unsigned char*, std::size_t) { return 0L; });
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no secure random source available");
}

TEST(PairingCode, DerivedFromTheFirstEightHexDigitsModuloAMillion) {
  struct Case {
    std::string token;
    std::string code;
  };
  // The filler after the eighth digit varies between f, 0 and 9 to show that it has no influence.
  // In the second row 0x0000ffff is 65535, which needs a leading zero to fill six digits.
  const std::vector<Case> cases{
      {"00000000" + std::string(56, 'f'), "000000"},
      {"0000ffff" + std::string(56, '0'), "065535"},  // below 100,000: zero-padded
      {"000186a0" + std::string(56, '0'), "100000"},
      {"3b9aca00" + std::string(56, '9'), "000000"},  // 1,000,000,000
      {"ffffffff" + std::string(56, '0'), "967295"},  // 4,294,967,295
  };
  for (const auto& c : cases) EXPECT_EQ(detail::pairing_code_from_token(c.token), c.code) << c.token;

  auto generated = generate_pairing_code();
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated->size(), 6u);
  EXPECT_EQ(generated->find_first_not_of("0123456789"), std::string::npos) << *generated;
}

TEST(PairingCode, MatchesOnAsciiDigitsOnly) {
  struct Case {
    std::optional<std::string> configured;
    std::string submitted;
    bool matches;
  };
  // Both sides are reduced to their ASCII digits before they are compared, so "12-34-56" equals
  // "123456". A configured code that leaves no digits must be refused outright, or it would equal
  // an empty submission.
  const std::vector<Case> cases{
      {std::nullopt, "", false},
      {std::nullopt, "123456", false},
      {"123456", "123456", true},
      {"123456", "123 456", true},
      {"123456", "123-456", true},
      {"123456", " 123456\n", true},
      {"12-34-56", "123456", true},
      {"123456", "", false},
      {"123456", "abcdef", false},
      {"123456", "023456", false},  // first digit differs
      {"123456", "123450", false},  // last digit differs
      {"123456", "12345", false},
      {"123456", "1234567", false},
      {"123456", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false},  // Arabic-Indic digits
      {"abc", "", false},  // a configured code without digits matches nothing
      {"abc", "abc", false},
  };
  for (const auto& c : cases) {
    auto config = testing::sample_config();
    config.pairing_code = c.configured;
    EXPECT_EQ(pairing_code_matches(config, c.submitted), c.matches)
        << "configured=" << c.configured.value_or("<none>") << " submitted=" << c.submitted;
  }
}

TEST(ServerIdentity, IsTheSha256PrefixOfTheToken) {
  // The expected values are the first 16 hex digits, 8 bytes, of the SHA-256 digests of these
  // inputs.
  EXPECT_EQ(server_identity_for_token(""), "e3b0c44298fc1c14");
  EXPECT_EQ(server_identity_for_token("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(server_identity_for_token("token-a"), server_identity_for_token("token-b"));
}

}  // namespace
}  // namespace kelmora::auth
