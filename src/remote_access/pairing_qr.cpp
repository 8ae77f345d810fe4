/*
 * Turns addresses and a pairing code into a link, and text into a QR code drawn with block
 * characters. `terminal_qr_code` chains the two drawing steps: `qr_modules` copies the encoder's
 * result into rows of booleans, and `render_qr_dense` adds the margin and packs two rows into each
 * line. An encoding error is passed on and nothing is drawn.
 */
#include "remote_access/pairing_qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "remote_access/links.hpp"

namespace kelmora::remote_access {
namespace {

constexpr int kQuietZone = 4;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string format_pairing_code(std::string_view code) {
  // The fourth byte must not be a UTF-8 continuation byte (10xxxxxx), or the space would split a
  // character.
  if (code.size() != 6 || (static_cast<unsigned char>(code[3]) & 0xC0) == 0x80) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string pairing_deep_link(const std::vector<PairingAddress>& addresses, std::string_view pairing_code,
                              const std::optional<std::string>& server_id) {
  const auto* primary = link_primary_address(addresses);
  std::string link = "kelmora://pair?u=";
  // Without an address, `u` stays in the link with an empty value.
  if (primary != nullptr) link += percent_encode(pairing_address_value(primary->url));
  link += "&c=" + percent_encode(pairing_code);
  if (server_id && !server_id->empty()) link += "&s=" + percent_encode(*server_id);
  if (primary != nullptr) link += link_extra_addresses(addresses, *primary);
  return link;
}

error::Result<std::vector<std::vector<bool>>> qr_modules(std::string_view data) {
  // The cause of a null result is read from errno, so a value left by an earlier call has to be
  // cleared first.
  errno = 0;
  std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(static_cast<int>(data.size()),
                                                             reinterpret_cast<const unsigned char*>(data.data()), 0,
                                                             QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return error::Error("data too long");
    return error::system_error(errno == 0 ? EINVAL : errno);
  }
  const int width = code->width;
  std::vector<std::vector<bool>> rows(width, std::vector<bool>(width));
  // The lowest bit of a module's byte is its colour, 1 for dark; the higher bits hold the
  // encoder's own marks.
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) rows[y][x] = (code->data[y * width + x] & 1) != 0;
  return rows;
}

std::string render_qr_dense(const std::vector<std::vector<bool>>& modules) {
  const int width = static_cast<int>(modules.size());
  const int side = width + 2 * kQuietZone;
  // Filled: a light module or the quiet zone; a row past the bottom edge is not drawn.
  auto filled = [&](int x, int y) {
    // A QR code's width is odd, and so is `side`: 21 modules give 29 rows, drawn as 15 lines, the
    // last without a lower row.
    if (y >= side) return false;
    const int mx = x - kQuietZone, my = y - kQuietZone;
    if (mx < 0 || my < 0 || mx >= width || my >= width) return true;
    return !modules[my][mx];
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < side; ++x) {
      const bool top = filled(x, y), bottom = filled(x, y + 1);
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
  }
  return out;
}

error::Result<std::string> terminal_qr_code(std::string_view data) {
  auto modules = qr_modules(data);
  if (!modules) return std::move(modules).error();
  return render_qr_dense(*modules);
}

}  // namespace kelmora::remote_access
