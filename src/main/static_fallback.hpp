#pragma once
// The router's fallback: static client files. A file served before and unchanged since (one
// `stat` tells) is answered from memory on the HTTP worker; every other request reads on the
// blocking pool in a narrow lane. A request that reaches a pool already shut down answers 503.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::main {

http::Handler static_fallback(const config::Config& config, std::string client_root,
                              std::shared_ptr<runtime::BlockingPool> pool);

}  // namespace kelmora::main
