#include "devtools/io/listener_discovery.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kLogTarget = "kelmora::devtools";

// One discovery: the answers by port, filled from the fetchers' threads until every known port
// has settled (answered or passed its deadline) with the listener step done, or the
// discovery's deadline passes, whichever comes first.
struct Gather : std::enable_shared_from_this<Gather> {
  struct Slot {
    bool settled = false;
    PortAnswer answer;  // none: no answer in time
  };

  DevToolsDiscoveryTools tools;
  ExternalTargetQuery query;
  ExternalTargetsDone done;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::mutex mutex;
  std::map<std::uint16_t, Slot> slots;
  std::size_t pending = 0;
  bool listeners_known = false;
  bool finished = false;

  // Adds the ports not asked yet and asks them, each under its own deadline.
  void ask(const std::vector<std::uint16_t>& ports, bool listeners_done) {
    std::vector<std::uint16_t> fresh;
    bool finish_now = false;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      for (const auto port : ports)
        if (slots.try_emplace(port).second) fresh.push_back(port);
      pending += fresh.size();
      if (listeners_done) listeners_known = true;
      finish_now = all_settled();
    }
    if (finish_now) return report();
    using Duration = std::chrono::steady_clock::duration;
    const Duration left = tools.discovery_deadline - (std::chrono::steady_clock::now() - started);
    const Duration limit = std::clamp<Duration>(left, Duration::zero(), tools.port_deadline);
    auto self = shared_from_this();
    for (const auto port : fresh) {
      tools.after(limit, [self, port] { self->settle(port, std::nullopt); });
      tools.fetch_target_list(port, [self, port](error::Result<nlohmann::json, std::string> answer) {
        self->settle(port, std::move(answer));
      });
    }
  }

  void settle(std::uint16_t port, PortAnswer answer) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      auto& slot = slots.at(port);
      if (slot.settled) return;
      slot = {true, std::move(answer)};
      --pending;
      if (!all_settled()) return;
    }
    report();
  }

  void deadline_passed() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
    }
    report();
  }

  // Under the lock: whether nothing is awaited any more; the discovery is then finished.
  bool all_settled() {
    if (pending != 0 || !listeners_known) return false;
    finished = true;
    return true;
  }

  // Runs once, after `finished` was set: no slot changes any more.
  void report() {
    std::map<std::uint16_t, PortAnswer> answers;
    for (auto& [port, slot] : slots) {
      if (slot.answer && !slot.answer->ok()) {
        logging::debug(kLogTarget, "DevTools discovery skipped {}:{}: {}", kLoopbackHost, port, slot.answer->error());
        // A listener that took the connection and then kept silent is named like one that
        // did not answer in time.
        if (slot.answer->error().find("Timed out") != std::string::npos) slot.answer.reset();
      } else if (slot.answer && slot.answer->value().is_array() && tools.endpoints) {
        tools.endpoints->note(port);
      }
      answers.emplace(port, std::move(slot.answer));
    }
    done(external_targets_from_answers(query, answers));
  }
};

}  // namespace

DevToolsDiscoveryTools local_devtools_discovery_tools(std::shared_ptr<runtime::BlockingPool> pool,
                                                      std::shared_ptr<EndpointRegistry> endpoints) {
  DevToolsDiscoveryTools tools;
  tools.fetch_target_list = fetch_devtools_target_list;
  tools.run_tool = [pool](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                          runtime::ToolDone done) {
    runtime::run_child(pool, std::move(program), std::move(args), timeout, std::move(done));
  };
  tools.after = [pool](runtime::SteadyClock::duration delay, std::function<void()> callback) {
    runtime::after_on_pool(pool, delay, std::move(callback));
  };
  tools.endpoints = std::move(endpoints);
  return tools;
}

void discover_listening_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done) {
  run_tool("lsof", {"-nP", "-iTCP", "-sTCP:LISTEN"}, kListenerToolTimeout, [done = std::move(done)](runtime::ChildRun run) {
    switch (run.end) {
      case runtime::ChildRun::End::TimedOut:
        logging::debug(kLogTarget, "Timed out discovering local DevTools listener ports with lsof");
        return done({});
      case runtime::ChildRun::End::NotStarted:
      case runtime::ChildRun::End::TooMuchOutput:
        logging::debug(kLogTarget, "Unable to discover local DevTools listener ports with lsof: {}", run.start_error);
        return done({});
      case runtime::ChildRun::End::Exited:
        break;
    }
    if (!run.output.success()) {
      logging::debug(kLogTarget, "lsof DevTools listener discovery exited with status {}", run.output.status);
      return done({});
    }
    done(parse_lsof_devtools_ports(text::utf8_lossy(run.output.stdout_text)));
  });
}

void candidate_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done) {
  discover_listening_devtools_ports(run_tool, [done = std::move(done)](std::vector<std::uint16_t> listening) {
    std::set<std::uint16_t> ports(kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end());
    ports.insert(listening.begin(), listening.end());
    done({ports.begin(), ports.end()});
  });
}

void discover_external_devtools_targets(const DevToolsDiscoveryTools& tools, ExternalTargetQuery query,
                                        ExternalTargetsDone done) {
  auto gather = std::make_shared<Gather>();
  gather->tools = tools;
  gather->query = std::move(query);
  gather->done = std::move(done);
  tools.after(tools.discovery_deadline, [gather] { gather->deadline_passed(); });
  gather->ask({kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end()}, false);
  discover_listening_devtools_ports(tools.run_tool, [gather](std::vector<std::uint16_t> listening) {
    gather->ask(listening, true);
  });
}

}  // namespace kelmora::devtools
