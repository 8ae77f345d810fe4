#pragma once
// Inside the agent module only (its .cpp files include it): the three carriers of the test
// inspector agent as coroutines on the agent's single-threaded io_context, and what ends them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/simapp/agent_core.hpp"

namespace kelmora::platform::simapp {

//! Whether the agent is stopping, and what to do when it does (close sockets, cancel timers).
//! Used from the io_context's one thread only.
class AgentLife {
 public:
  bool stopping() const { return stopping_; }
  //! Runs every registered action once; later registrations run at once.
  void stop();

  //! Keeps `action` registered for as long as the hook lives.
  class Hook {
   public:
    Hook(AgentLife& life, std::function<void()> action);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    AgentLife& life_;
    std::uint64_t id_ = 0;
  };

 private:
  bool stopping_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> actions_;
};

//! Waits `delay`, or less when the agent stops; false when it stopped.
boost::asio::awaitable<bool> pause(AgentLife& life, std::chrono::milliseconds delay);

//! Waits between attempts to reach the service: 100 ms, doubling up to 2 s until `reset`.
class Backoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = std::chrono::milliseconds(100); }

 private:
  std::chrono::milliseconds delay_{100};
};

//! Appends one line about the agent to the device log (and standard error).
void agent_log(const AgentCore& core, const std::string& message);

boost::asio::awaitable<void> run_websocket_agent(const AgentCore& core, AgentLife& life);
boost::asio::awaitable<void> run_poll_agent(const AgentCore& core, AgentLife& life);
boost::asio::awaitable<void> run_ndjson_agent(const AgentCore& core, AgentLife& life);

}  // namespace kelmora::platform::simapp
