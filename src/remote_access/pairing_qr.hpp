#pragma once
// The pairing link the companion app reads, its terminal QR code and the display form of a
// pairing code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "remote_access/addresses.hpp"

namespace kelmora::remote_access {

//! "123 456" for a code of six bytes whose first three are whole characters; else unchanged.
std::string format_pairing_code(std::string_view code);

//! "kelmora://pair?u=<address>&c=<code>", "&s=<server id>" when there is one, then "&a=" for
//! every further network address. The address is that of `link_primary_address`.
std::string pairing_deep_link(const std::vector<PairingAddress>& addresses, std::string_view pairing_code,
                              const std::optional<std::string>& server_id);

//! The QR modules (true = dark), row by row, of `data` in byte mode at error-correction level
//! M; the encoder's error when it does not fit.
error::Result<std::vector<std::vector<bool>>> qr_modules(std::string_view data);

//! Two module rows per line with " ", "▄", "▀" and "█", a quiet zone of 4 modules, colours
//! inverted (dark modules blank, light ones and the quiet zone filled); lines joined by "\n".
std::string render_qr_dense(const std::vector<std::vector<bool>>& modules);

//! `render_qr_dense` of `qr_modules`.
error::Result<std::string> terminal_qr_code(std::string_view data);

}  // namespace kelmora::remote_access
