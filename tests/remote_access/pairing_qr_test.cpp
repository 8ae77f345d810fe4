/*
 * Checks what a user sees when pairing a device: the grouped code, the deep link and the QR code
 * drawn with block characters. The QR test goes full circle, turning the link into text, the text
 * into an image and the image back into the link with an outside decoder. It needs zbarimg at its
 * fixed path.
 */
#include "remote_access/pairing_qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "process/run.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::remote_access {
namespace {

TEST(PairingCodeTest, SixBytesShowAsTwoGroupsOfThree) {
  // Length and split are counted in bytes: in the fifth case é fills bytes two and three, so the
  // cut after byte three falls between characters.
  const std::pair<std::string, std::string> cases[] = {
      {"123456", "123 456"}, {"12345", "12345"}, {"1234567", "1234567"}, {"", ""},
      // Six bytes whose third byte ends inside a character stay as they are.
      {"a\xC3\xA9" "bcd", "a\xC3\xA9 bcd"}, {"ab\xC3\xA9" "cd", "ab\xC3\xA9" "cd"},
  };
  for (const auto& [code, shown] : cases) EXPECT_EQ(format_pairing_code(code), shown) << code;
}

TEST(PairingCodeTest, TheDeepLinkNamesTheNetworkAddressesButNeverLoopback) {
  const std::vector<PairingAddress> all{{"local", "http://127.0.0.1:4310"},
                                        {"lan", "http://192.168.1.20:4310"},
                                        {"tailscale", "http://100.64.0.1:4310"}};
  EXPECT_EQ(pairing_deep_link(all, "012345", std::string("abcdef0123456789")),
            "kelmora://pair?u=192.168.1.20%3A4310&c=012345&s=abcdef0123456789&a=100.64.0.1%3A4310");
  // Loopback is left out only while another address exists; alone, it becomes the link's address.
  const std::vector<PairingAddress> local_only{{"local", "http://127.0.0.1:4310"}};
  EXPECT_EQ(pairing_deep_link(local_only, "012345", std::nullopt), "kelmora://pair?u=127.0.0.1%3A4310&c=012345");
  // An empty text is treated like no value, so no empty parameter is written.
  EXPECT_EQ(pairing_deep_link(local_only, "012345", std::string()), "kelmora://pair?u=127.0.0.1%3A4310&c=012345");
}

// Draws the text block as an image: each character cell two pixels high (top and bottom
// module), filled cells white, scaled up so the decoder sees whole modules.
std::filesystem::path block_to_image(const std::string& block, const std::filesystem::path& dir) {
  std::vector<std::vector<bool>> pixels;
  std::size_t start = 0;
  // The last line has no newline: its end is set to the text's size, and the next start lies past
  // it, which ends the loop.
  while (start <= block.size()) {
    auto end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    std::vector<bool> top, bottom;
    for (std::size_t at = 0; at < line.size();) {
      if (line[at] == ' ') {
        top.push_back(false), bottom.push_back(false), at += 1;
        continue;
      }
      // Each block character takes three bytes in UTF-8, so the position moves on by three, but by
      // one for a space.
      const auto glyph = line.substr(at, 3);
      EXPECT_TRUE(glyph == "█" || glyph == "▀" || glyph == "▄") << glyph;
      // The upper half is filled unless the glyph is the lower block, and the lower half unless it
      // is the upper block; the full block fills both.
      top.push_back(glyph != "▄"), bottom.push_back(glyph != "▀"), at += 3;
    }
    pixels.push_back(top), pixels.push_back(bottom);
    start = end + 1;
  }
  constexpr int kScale = 6;
  const auto path = dir / "qr.pgm";
  std::ofstream out(path, std::ios::binary);
  const std::size_t width = pixels.front().size() * kScale, height = pixels.size() * kScale;
  out << "P5\n" << width << " " << height << "\n255\n";
  for (const auto& row : pixels)
    for (int sy = 0; sy < kScale; ++sy)
      for (bool filled : row)
        for (int sx = 0; sx < kScale; ++sx) out.put(filled ? static_cast<char>(255) : 0);
  // The stream is closed as the function returns, so the file is complete before the decoder opens
  // it.
  return path;
}

TEST(PairingQrTest, TheTerminalBlockDecodesToTheLink) {
  const std::string link = "kelmora://pair?u=192.168.1.20%3A4310&c=012345&s=abcdef0123456789&a=100.64.0.1%3A4310";
  auto block = terminal_qr_code(link);
  ASSERT_TRUE(block.ok()) << block.error().to_string();
  auto modules = qr_modules(link);
  // The quiet zone is four modules on each side, eight in all.
  const std::size_t side = modules->size() + 8;
  // Every line is as wide as the code and its quiet zones; the first is all quiet zone.
  EXPECT_EQ(block->substr(0, block->find('\n')), [&] {
    std::string s;
    for (std::size_t i = 0; i < side; ++i) s += "█";
    return s;
  }());
  // A line holds two module rows, rounded up for the odd side: 21 modules give a side of 29 and 15
  // lines.
  EXPECT_EQ(static_cast<std::size_t>(std::count(block->begin(), block->end(), '\n')) + 1, (side + 1) / 2);
  testing::TempDir dir;
  auto decoded = process::run("/usr/bin/zbarimg", {"--raw", "-q", block_to_image(*block, dir.path()).string()});
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->stdout_text, link + "\n") << decoded->stderr_text;
}

TEST(PairingQrTest, DarkModulesAreBlankAndLightOnesFilled) {
  // A 1x1 "code" with one dark module: the quiet zone around it is filled.
  const auto block = render_qr_dense({{true}});
  // The side is 1 + 8 = 9, so five lines. The dark module is in the fifth row, the upper half of
  // the third line, which leaves only the lower half filled. The last line has just one row, hence
  // upper blocks.
  EXPECT_EQ(block,
            "█████████\n"
            "█████████\n"
            "████▄████\n"
            "█████████\n"
            "▀▀▀▀▀▀▀▀▀");
}

TEST(PairingQrTest, DataPastTheLargestCodeIsAnError) {
  // Input that does not fit comes back as an error, not as a shortened code.
  auto too_long = terminal_qr_code(std::string(2400, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "data too long");
}

}  // namespace
}  // namespace kelmora::remote_access
