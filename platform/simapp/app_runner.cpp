/*
 * Keeps the app process alive until a signal comes or the device's host record disappears, then
 * winds the agent down. Everything runs on one io_context and one thread, so the shared flags need
 * no locks. Both ways out meet in the `stop` lambda of run_app, which runs the AgentLife hooks and
 * cancels the pending waits, so io.run() returns once no work is left. A grace timer bounds how
 * long a running agent can hold that up.
 */
#include "platform/simapp/app_runner.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/devicehost/device_apps.hpp"
#include "platform/simapp/agent_io.hpp"

namespace kelmora::platform::simapp {

namespace asio = boost::asio;

void AgentLife::stop() {
  if (stopping_) return;
  stopping_ = true;
  // The map is emptied before any action runs, so an action that destroys a Hook erases from the
  // empty member and not from the map being walked.
  auto actions = std::move(actions_);
  actions_.clear();
  for (auto& [id, action] : actions) action();
}

AgentLife::Hook::Hook(AgentLife& life, std::function<void()> action) : life_(life) {
  if (life.stopping_) {
    action();
    return;
  }
  id_ = life.next_++;
  life.actions_.emplace(id_, std::move(action));
}

AgentLife::Hook::~Hook() {
  // Ids start at 1, so 0 marks a hook whose action ran at once and was not registered.
  if (id_) life_.actions_.erase(id_);
}

asio::awaitable<bool> pause(AgentLife& life, std::chrono::milliseconds delay) {
  if (life.stopping()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Declared after the timer so that it is destroyed first; its action refers to the timer.
  AgentLife::Hook hook(life, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  // A cancelled wait ends with an error code, not an exception; the answer is then taken from
  // `life`.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !life.stopping();
}

std::chrono::milliseconds Backoff::next() {
  const auto out = delay_;
  // Successive calls return 100, 200, 400, 800, 1600 and then 2000 ms.
  delay_ = std::min(delay_ * 2, std::chrono::milliseconds(2000));
  return out;
}

void agent_log(const AgentCore& core, const std::string& message) {
  const auto& app = core.app();
  std::fprintf(stderr, "%s\n", message.c_str());
  devicehost::apps::append_log(app.device_dir, {app.process_path.string(), app.pid,
                                                "com.kelmora.inspector", "Agent", "Default", message});
}

namespace {

asio::awaitable<void> run_agent(const AgentCore& agent, AgentLife& life) {
  switch (agent.settings().mode) {
    case AgentMode::WebSocket: co_await run_websocket_agent(agent, life); break;
    case AgentMode::Poll: co_await run_poll_agent(agent, life); break;
    case AgentMode::Ndjson: co_await run_ndjson_agent(agent, life); break;
  }
}

}  // namespace

int run_app(const std::filesystem::path& device_dir, const AgentCore* agent) {
  asio::io_context io(1);
  AgentLife life;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  asio::steady_timer watch(io), grace(io);
  bool agent_running = false;
  auto stop = [&] {
    if (life.stopping()) return;
    life.stop();
    signals.cancel();
    watch.cancel();
    // What is still open after a moment (a peer that never finishes a close) is dropped.
    if (!agent_running) return;
    grace.expires_after(std::chrono::seconds(2));
    grace.async_wait([&](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
  };
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) stop();
  });
  // Runs while the device does: its host record goes when it shuts down.
  std::function<void()> check = [&] {
    // Each pass re-arms the timer, so a removed record is noticed within about 200 ms.
    if (!std::filesystem::exists(device_dir / "host.json")) return stop();
    watch.expires_after(std::chrono::milliseconds(200));
    watch.async_wait([&](boost::system::error_code ec) {
      if (!ec) check();
    });
  };
  check();
  // The first check may already have stopped everything, in which case no agent is started.
  if (agent && !life.stopping()) {
    agent_running = true;
    asio::co_spawn(io, run_agent(*agent, life), [&](std::exception_ptr failure) {
      // An agent that ends by itself does not end the app, since the signal wait and the watch are
      // still pending. During a stop, cancelling the grace timer lets io.run() return without
      // waiting out the two seconds.
      agent_running = false;
      grace.cancel();
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        agent_log(*agent, std::string("Inspector agent failed: ") + e.what());
      }
    });
  }
  io.run();
  return 0;
}

}  // namespace kelmora::platform::simapp
