#include "devtools/io/listener_discovery.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "logging/logging.hpp"
#include "paths/search_path.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kLogTarget = "kelmora::devtools";

// One discovery: the answers by port, filled from the fetchers' threads until every known port
// has answered (with the listener step done) or the deadline passes, whichever comes first.
struct Gather : std::enable_shared_from_this<Gather> {
  DevToolsDiscoveryTools tools;
  ExternalTargetQuery query;
  ExternalTargetsDone done;

  std::mutex mutex;
  std::map<std::uint16_t, PortAnswer> answers;
  std::size_t pending = 0;
  bool listeners_known = false;
  bool finished = false;

  // Adds the ports not asked yet and asks them.
  void ask(const std::vector<std::uint16_t>& ports, bool listeners_done) {
    std::vector<std::uint16_t> fresh;
    bool finish_now = false;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      for (const auto port : ports)
        if (answers.emplace(port, std::nullopt).second) fresh.push_back(port);
      pending += fresh.size();
      if (listeners_done) listeners_known = true;
      finish_now = !settle();
    }
    if (finish_now) return report();
    auto self = shared_from_this();
    for (const auto port : fresh)
      tools.fetch_target_list(port, [self, port](error::Result<nlohmann::json, std::string> answer) {
        self->answered(port, std::move(answer));
      });
  }

  void answered(std::uint16_t port, error::Result<nlohmann::json, std::string> answer) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      answers[port] = std::move(answer);
      --pending;
      if (settle()) return;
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

  // Under the lock: true while answers are still awaited; marks the discovery finished otherwise.
  bool settle() {
    if (pending != 0 || !listeners_known) return true;
    finished = true;
    return false;
  }

  // Runs once, after `finished` was set: no answer changes any more.
  void report() {
    for (const auto& [port, answer] : answers) {
      if (!answer) continue;
      if (!answer->ok()) {
        logging::debug(kLogTarget, "DevTools discovery skipped {}:{}: {}", kLoopbackHost, port, answer->error());
      } else if (answer->value().is_array() && tools.endpoints) {
        tools.endpoints->note(port);
      }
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
    runtime::run_child(pool, paths::find_on_search_path(program), std::move(args), timeout, std::move(done));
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
  tools.after(tools.port_deadline, [gather] { gather->deadline_passed(); });
  gather->ask({kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end()}, false);
  discover_listening_devtools_ports(tools.run_tool, [gather](std::vector<std::uint16_t> listening) {
    gather->ask(listening, true);
  });
}

}  // namespace kelmora::devtools
