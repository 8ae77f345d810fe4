#pragma once
// The router's fallback: static client files, read on the blocking pool (never on an HTTP
// worker) in a narrow lane. The reads are short, and a busy lane takes the next one without
// waking another thread. A request that reaches a pool already shut down answers 503.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "http/message.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora {

http::Handler static_fallback(const config::Config& config, std::string client_root,
                              std::shared_ptr<runtime::BlockingPool> pool);

}  // namespace kelmora
