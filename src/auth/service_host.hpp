#pragma once
// Whether a request was addressed to this service by one of its own names. A browser page
// whose DNS name was re-pointed at this machine sends its own name in Host; such a request
// must not ride on the loopback rule or the access cookie.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"

namespace kelmora::auth {

//! Trimmed of white space, trailing dots removed, ASCII letters lower-cased.
std::string normalize_host_text(std::string_view text);

//! True when the request's Host header (text, normalized) is "<name>:<port>" for one of the
//! service's names: "localhost", "127.0.0.1", "[::1]", the advertise host, the bind address
//! (IPv6 literals in brackets), the host name and the host name + ".local"; the bare name
//! is accepted only when the port is 80. Absent or non-text Host: false.
bool host_names_service(const config::Config& config, const http::Headers& headers);

}  // namespace kelmora::auth
