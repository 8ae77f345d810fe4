/*
 * Installs one spdlog logger with its filter and passes events to it. init builds both completely
 * and then publishes them through an atomic pointer, which enabled and write read without a lock.
 * Until that happens, events are dropped silently.
 */
#include "logging/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "env/settings.hpp"
#include "logging/filter.hpp"

namespace kelmora::logging {
namespace {

// Upper-case level names padded to one width, so messages line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      // Err lands here, along with any level that has no name of its own.
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter to give each sink its own, so a custom flag must be able to copy
  // itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set once by `init` and never freed: detached threads may still log while the process exits.
std::atomic<const Installed*> installed{nullptr};
std::atomic<bool> init_called{false};

}  // namespace

void init() {
  // The exchange lets exactly one caller through, even when two threads call at once; the
  // installed pointer could not do this, as it is set only at the end.
  if (init_called.exchange(true)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  auto logger = std::make_shared<spdlog::logger>("kelmora", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before set_pattern, which compiles the pattern with the flags known by
  // then. The literal Z is true only because the formatter uses UTC.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  logger->set_formatter(std::move(formatter));
  // Filtering is ours (per target); the logger itself lets everything through.
  logger->set_level(spdlog::level::trace);
  // Release here pairs with the acquire loads below, so a thread that sees the pointer also sees
  // the finished filter and logger.
  installed.store(new Installed{Filter::from_setting(env::get_utf8("KELMORA_LOG")), std::move(logger)},
                  std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  const Installed* state = installed.load(std::memory_order_acquire);
  return state != nullptr && state->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Installed* state = installed.load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.enabled(level, target)) return;
  // The message is an argument and not the format, so braces in it are printed as they are.
  state->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace kelmora::logging
