#pragma once
// The DevTools endpoints on loopback ports spoken to over plain HTTP/1.1: one GET of a JSON
// document per fresh connection ("Connection: close"), each step under its own time limit, the
// raw answer parsed here. Failures are message texts; the connection is closed on every path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace kelmora::devtools {

using JsonDone = std::function<void(error::Result<nlohmann::json, std::string>)>;

//! Connecting, writing the request and each single read.
inline constexpr std::chrono::milliseconds kDevToolsStepTimeout{300};
//! What one read takes at most.
inline constexpr std::size_t kDevToolsReadChunk = 8192;
//! The most a whole raw answer (head and body) may hold; exactly this much is accepted.
inline constexpr std::size_t kDevToolsResponseLimit = std::size_t{4} << 20;

//! KELMORA_TEST_DEVTOOLS_WAIT_SCALE (1 to 100; 1 when unset), which only tests set: it multiplies
//! every wait of the service's requests to DevTools endpoints and of its discovery (lsof, each
//! step of a port's request, the port and discovery deadlines) on a machine too loaded to keep them.
std::uint32_t devtools_test_wait_scale();

//! GET `path` from `host` ("127.0.0.1" or "[::1]": an address literal, IPv6 in brackets) at
//! `port`; the body as one JSON value. Reading stops at the end of the stream or once the body
//! holds the announced Content-Length. `done` runs on the TCP client's thread. `step` bounds
//! connecting, writing and each read.
void fetch_devtools_json(std::string host, std::string path, std::uint16_t port, JsonDone done,
                         std::chrono::milliseconds step = kDevToolsStepTimeout);

//! The first JSON answer of "/json/list" then "/json", on 127.0.0.1 then [::1], tried one after
//! another; all four failing give their texts joined by "; ".
void fetch_devtools_target_list(std::uint16_t port, JsonDone done, std::chrono::milliseconds step = kDevToolsStepTimeout);

}  // namespace kelmora::devtools
