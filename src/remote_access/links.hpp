#pragma once
// Links to a service for people and other programs: the browser client with one device
// selected, the open link of `kelmora link` and the query encoding they share with the
// pairing link. Pure text functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "remote_access/addresses.hpp"

namespace kelmora::remote_access {

//! ASCII letters, digits and "-", ".", "_", "~" kept; every other byte as "%XX" (upper case).
std::string percent_encode(std::string_view text);

//! `base`, then "/?device=" and the encoded trimmed device when the device is not blank.
std::string ui_url_from_base(std::string base, const std::optional<std::string>& device);

//! The entry a link names first: the first one that is not "local", else the first one; none
//! for an empty list.
const PairingAddress* link_primary_address(const std::vector<PairingAddress>& addresses);

//! "&a=<value>" for every non-local entry whose URL differs from `primary`'s, in list order.
std::string link_extra_addresses(const std::vector<PairingAddress>& addresses, const PairingAddress& primary);

//! "{base}/open?u={address}&udid={udid}" and the further addresses; fails with "link base URL
//! must not be empty" and "No KelMora server address is available".
error::Result<std::string> kelmora_open_link(std::string_view base, std::string_view udid,
                                             const std::vector<PairingAddress>& addresses);

}  // namespace kelmora::remote_access
