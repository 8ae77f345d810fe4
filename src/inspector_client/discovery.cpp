/*
 * Finds the inspector of an app in a simulator by trying three sources in order: agents connected
 * to this service, entries of the registry file, then TCP ports. Each phase walks its items one at
 * a time, turns away those of another process or simulator, collects the rest as candidates and
 * ends with the best-scored one. The first phase with a candidate ends the search; otherwise the
 * failure texts are joined. The work runs through callbacks that share the notes of what was
 * turned away, so each path through a step must call its continuation exactly once.
 */
#include "inspector_client/discovery.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foreground/frontmost_process.hpp"
#include "accessibility/runtime.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::inspector_client {

namespace {

using Json = nlohmann::json;
using Env = std::shared_ptr<const InspectorDiscovery>;

constexpr std::chrono::milliseconds kListenerDiscoveryTimeout{2000};
constexpr std::string_view kLsof = "/usr/sbin/lsof";

std::string joined(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); }

//! Runs `step` on each element in order, each after the previous one has called its `next`
//! (once, on any thread), then `end`. A `next` called before its step returns does not nest:
//! the walk goes on in the loop that is already running, so its depth stays flat.
template <class T>
class InTurn : public std::enable_shared_from_this<InTurn<T>> {
 public:
  using Step = std::function<void(const T&, std::function<void()>)>;
  InTurn(std::vector<T> items, Step step, std::function<void()> end)
      : items_(std::move(items)), step_(std::move(step)), end_(std::move(end)) {}

  // Runs the loop, or tells the running loop to go on. A step that calls next before it returns
  // lands here with looping_ set and leaves only again_ behind; one that calls it after the loop
  // has stopped starts a new loop on its own thread.
  void advance() {
    {
      std::lock_guard lock(mutex_);
      if (looping_) {
        again_ = true;
        return;
      }
      looping_ = true;
    }
    for (;;) {
      std::size_t at;
      {
        std::lock_guard lock(mutex_);
        at = at_;
      }
      // looping_ stays true after the last item, so a stray later call returns early and end_ runs
      // once. An empty list gets here at once.
      if (at >= items_.size()) return end_();
      // No lock is held during the step, because next may be called inside it and takes the same
      // mutex. next owns the walk, which nothing else keeps alive once the loop has stopped, so a
      // step that drops next ends the walk without end_.
      step_(items_[at], [self = this->shared_from_this()] {
        {
          std::lock_guard lock(self->mutex_);
          // The index goes up before advance is called, so whichever loop goes on, the running one
          // or a new one, reads the following item.
          ++self->at_;
        }
        self->advance();
      });
      std::lock_guard lock(mutex_);
      // Both flags change under the mutex, so an advance from another thread comes either before
      // this check, and again_ keeps the loop going, or after it, and finds looping_ false and
      // starts its own loop. No call is lost and two loops never run together.
      if (!again_) {
        looping_ = false;
        return;
      }
      again_ = false;
    }
  }

 private:
  const std::vector<T> items_;
  const Step step_;
  const std::function<void()> end_;
  std::mutex mutex_;
  std::size_t at_ = 0;
  bool looping_ = false;  //!< a loop in `advance` runs
  bool again_ = false;    //!< a `next` came while it ran
};

template <class T, class Step>
void in_turn(std::vector<T> items, Step step, std::function<void()> end) {
  std::make_shared<InTurn<T>>(std::move(items), typename InTurn<T>::Step(std::move(step)), std::move(end))->advance();
}

//! The lists one phase fills.
struct PhaseNotes {
  // Both lists are filled by steps that run one after the other, so they have no lock; found
  // describes what was turned away, for the failure text.
  std::vector<InspectorSession> candidates;
  std::vector<std::string> found;
};

//! The info's "processIdentifier" when it is a whole number within the signed 64-bit range.
std::optional<std::int64_t> reported_process_identifier(const Json& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("processIdentifier");
  if (it == info.end()) return std::nullopt;
  // Unsigned comes first because the library counts such a number as an integer too, and 2^63 read
  // as signed would come out negative instead of being refused.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string exit_status_text(int status) { return fmt::format("exit status: {}", status); }

//! The length of the Unicode white space at the start of `text`.
std::size_t leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto unit = text::decode_utf8(text, at);
    if (!unit.valid || !text::is_unicode_space(unit.code_point)) break;
    at += unit.length;
  }
  return at;
}

//! The second piece of `line` split at runs of Unicode white space.
std::optional<std::string_view> second_piece(std::string_view line) {
  // Each round strips the leading space and measures one piece; round 0 is cut off, round 1 is the
  // answer. From "node  812 me" comes 812, as a view into the caller's text. With fewer than two
  // pieces the line runs empty and there is none.
  for (int piece = 0;; ++piece) {
    line.remove_prefix(leading_space(line));
    if (line.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < line.size() && leading_space(line.substr(end)) == 0) end += text::decode_utf8(line, end).length;
    if (piece == 1) return line.substr(0, end);
    line.remove_prefix(end);
  }
}

}  // namespace

// ---- pure parts --------------------------------------------------------------------------

std::optional<std::pair<std::int64_t, std::uint16_t>> parse_lsof_tcp_listener(std::string_view line) {
  // Takes a line of lsof such as: node 812 me 21u IPv4 0x1 0t0 TCP *:8081 (LISTEN). The second
  // column gives process 812, and the text after the last colon gives port 8081. A line without
  // the marker, such as the column header, or with a number that does not parse gives none.
  constexpr std::string_view kListen = " (LISTEN)";
  constexpr std::string_view kTcp = "TCP ";
  if (line.find(kListen) == std::string_view::npos) return std::nullopt;
  const auto second = second_piece(line);
  if (!second) return std::nullopt;
  const auto pid = text::parse_decimal<std::int64_t>(*second);
  if (!pid.ok()) return std::nullopt;
  const auto tcp = line.find(kTcp);
  if (tcp == std::string_view::npos) return std::nullopt;
  std::string_view address = line.substr(tcp + kTcp.size());
  address = address.substr(0, address.find(kTcp));
  address = address.substr(0, address.find(kListen));
  // The last colon counts, since an IPv6 address has colons of its own: [::1]:8081 gives 8081.
  const auto colon = address.rfind(':');
  const std::string_view port_text = colon == std::string_view::npos ? address : address.substr(colon + 1);
  const auto port = text::parse_decimal<std::uint16_t>(port_text);
  if (!port.ok()) return std::nullopt;
  return std::pair{pid.value, port.value};
}

std::vector<std::string> inspector_available_sources(const Json& info) { return inspector::inspector_available_sources(info); }

InspectorSession inspector_session_from_published(inspector::PublishedInspector entry) {
  InspectorSession session;
  // This must come before info is moved out below. The list is worked out anew from info, and the
  // published names are added to it, except in-app-inspector, which counts only when info itself
  // leads to it.
  session.available_sources = inspector_available_sources(entry.info);
  for (const auto& name : entry.available_sources) {
    if (name != "in-app-inspector") inspector::push_unique_source(session.available_sources, name);
  }
  session.transport.value =
      InspectorSessionTransport::RemoteWebSocket{std::move(entry.server_url), std::move(entry.access_token)};
  session.info = std::move(entry.info);
  session.process_identifier = entry.process_identifier;
  return session;
}

int inspector_session_score(const InspectorSession& session) {
  auto has = [&](std::string_view name) {
    return std::find(session.available_sources.begin(), session.available_sources.end(), name) !=
           session.available_sources.end();
  };
  // A lower score is better: it is the position of the first name in this list that the session
  // offers. flutter with in-app-inspector gives 1, in-app-inspector alone gives 4, none of the
  // names gives 5.
  int score = 0;
  for (std::string_view name : {"react-native", "flutter", "tesselweaver", "swiftui", "in-app-inspector"}) {
    if (has(name)) return score;
    ++score;
  }
  return score;
}

std::optional<InspectorSession> best_inspector_session(std::vector<InspectorSession> sessions) {
  if (sessions.empty()) return std::nullopt;
  // The sort is stable, so among equal scores the session found first wins.
  std::stable_sort(sessions.begin(), sessions.end(), [](const InspectorSession& a, const InspectorSession& b) {
    return inspector_session_score(a) < inspector_session_score(b);
  });
  return std::move(sessions.front());
}

// ---- checks ------------------------------------------------------------------------------

bool command_runs_inside_simulator(std::string_view command, std::string_view udid) {
  if (udid.empty()) return false;
  // The slashes on both sides make the udid match as a whole path part, so a longer folder name
  // that merely contains it does not count.
  const std::string folder = fmt::format("/{}/data/", udid);
  return command.find(folder) != std::string_view::npos;
}

void inspector_process_belongs_to_udid(const runtime::ToolRunner& run_tool, std::int64_t process_identifier, std::string udid,
                                       std::function<void(bool)> done) {
  foreground::process_command(run_tool, process_identifier, [udid = std::move(udid), done = std::move(done)](error::Result<std::string> command) {
    // A command line that cannot be read counts as not belonging, so the caller gets a plain false
    // and no error.
    done(command.ok() && command_runs_inside_simulator(*command, udid));
  });
}

void discover_simulator_listener_ports(const runtime::ToolRunner& run_tool, std::string udid, PortsDone done) {
  // -n and -P keep addresses and ports as numbers; with a service name in place of the port the
  // parser would find nothing to read. run_tool is copied into the callback because the reference
  // may be gone by the time lsof ends.
  run_tool(std::string(kLsof), {"-nP", "-iTCP", "-sTCP:LISTEN"}, kListenerDiscoveryTimeout,
           [run_tool, udid = std::move(udid), done = std::move(done)](runtime::ChildRun run) mutable {
             switch (run.end) {
               case runtime::ChildRun::End::TimedOut:
                 return done(std::string("Timed out discovering simulator listener ports."));
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 return done(fmt::format("Unable to discover simulator listener ports: {}", run.start_error));
               case runtime::ChildRun::End::Exited:
                 break;
             }
             if (!run.output.success())
               return done(fmt::format("`lsof` exited with status {}, while discovering simulator listener ports.",
                                       exit_status_text(run.output.status)));
             const std::string output = text::utf8_lossy(run.output.stdout_text);
             std::vector<std::pair<std::int64_t, std::uint16_t>> listeners;
             std::string_view rest = output;
             while (!rest.empty()) {
               const auto lf = rest.find('\n');
               std::string_view line = rest.substr(0, lf);
               // A last line without a line feed takes the whole rest. Without this case npos + 1
               // would wrap to 0, nothing would be removed and the loop would never end.
               rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
               if (line.ends_with('\r')) line.remove_suffix(1);
               if (auto listener = parse_lsof_tcp_listener(line)) listeners.push_back(*listener);
             }
             if (listeners.empty()) return done(std::vector<std::uint16_t>());
             // One `ps` reads the command lines of all their processes; the ports keep the order
             // of their lines.
             std::vector<std::int64_t> pids;
             for (const auto& listener : listeners) pids.push_back(listener.first);
             foreground::process_commands(run_tool, std::move(pids),
                              [udid = std::move(udid), listeners = std::move(listeners),
                               done = std::move(done)](std::map<std::int64_t, std::string> commands) {
                                std::vector<std::uint16_t> ports;
                                for (const auto& [pid, port] : listeners) {
                                  auto command = commands.find(pid);
                                  // A process missing from the answer, for instance because it
                                  // ended after lsof ran, is passed over.
                                  if (command == commands.end() || !command_runs_inside_simulator(command->second, udid))
                                    continue;
                                  // A process that listens on the same port over IPv4 and IPv6 has
                                  // two lines; the port is kept once, so it is asked once.
                                  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
                                }
                                done(std::move(ports));
                              });
           });
}

// ---- phases ------------------------------------------------------------------------------

void connected_inspector_session(const InspectorDiscovery& discovery, std::string udid,
                                 std::optional<std::int64_t> frontmost, DiscoveryPhaseDone done) {
  // The callbacks can run after this call has returned, when the caller's reference may be gone,
  // so they share a copy.
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  auto notes = std::make_shared<PhaseNotes>();
  in_turn(
      env->connected(),
      [env, udid, frontmost, notes](const inspector::ConnectedInspector& agent, std::function<void()> next) {
        const auto pid = agent.process_identifier;
        // Without a frontmost process the agents all go on to the simulator check. This comparison
        // comes first because it saves looking up the command line of a process that is ruled out
        // anyway.
        if (frontmost && *frontmost != pid) {
          notes->found.push_back(fmt::format("background process {}", pid));
          return next();
        }
        inspector_process_belongs_to_udid(env->run_tool, pid, udid, [notes, agent, next = std::move(next)](bool belongs) {
          if (!belongs) {
            notes->found.push_back(fmt::format("process {}", agent.process_identifier));
            return next();
          }
          notes->candidates.push_back(InspectorSession{inspector_available_sources(agent.info),
                                                       {InspectorSessionTransport::WebSocket{}}, agent.info,
                                                       agent.process_identifier});
          next();
        });
      },
      [udid, notes, done = std::move(done)] {
        // The walk is over here, so both lists are complete. The notes serve only to tell
        // turned-away inspectors from none at all.
        if (auto best = best_inspector_session(std::move(notes->candidates))) return done(std::move(*best));
        if (!notes->found.empty())
          return done(fmt::format("No connected WebSocket inspector matched simulator {}. Found inspectors for {}.", udid,
                                  joined(notes->found)));
        done(fmt::format("No connected WebSocket inspector found for simulator {}.", udid));
      });
}

void registry_inspector_session(const InspectorDiscovery& discovery, std::string udid,
                                std::optional<std::int64_t> frontmost, DiscoveryPhaseDone done) {
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  env->published([env, udid = std::move(udid), frontmost,
                  done = std::move(done)](std::vector<inspector::PublishedInspector> entries) mutable {
    auto notes = std::make_shared<PhaseNotes>();
    in_turn(
        std::move(entries),
        [env, udid, frontmost, notes](const inspector::PublishedInspector& entry, std::function<void()> next) {
          const auto pid = entry.process_identifier;
          if (frontmost && *frontmost != pid) {
            notes->found.push_back(fmt::format("background registry process {}", pid));
            return next();
          }
          inspector_process_belongs_to_udid(
              env->run_tool, pid, udid, [env, notes, entry, next = std::move(next)](bool belongs) mutable {
                if (!belongs) {
                  notes->found.push_back(fmt::format("registry process {}", entry.process_identifier));
                  return next();
                }
                // Shared because the query reads the session now and the callback moves it into
                // the candidates later, or takes the process id from it for the note.
                auto session = std::make_shared<InspectorSession>(inspector_session_from_published(std::move(entry)));
                // An entry can stay readable for up to 45 s after its service died, so the ping
                // must succeed before the session becomes a candidate.
                env->query(*session, "Runtime.ping", Json(),
                           [notes, session, next = std::move(next)](InspectorQueryResult answer) {
                             if (answer.ok()) notes->candidates.push_back(std::move(*session));
                             else
                               notes->found.push_back(
                                   fmt::format("unreachable registry process {}", session->process_identifier));
                             next();
                           });
              });
        },
        [udid, notes, done = std::move(done)] {
          if (auto best = best_inspector_session(std::move(notes->candidates))) return done(std::move(*best));
          if (!notes->found.empty())
            return done(fmt::format("No published app inspector matched simulator {}. Found inspectors for {}.", udid,
                                    joined(notes->found)));
          done(fmt::format("No published app inspector found for simulator {}.", udid));
        });
  });
}

// Asks each port for its info and keeps the agents that pass the process and simulator checks. The
// notes belong to the caller, which runs this twice and builds one failure text from both passes;
// an empty answer therefore carries no reason of its own.
void find_inspector_session_on_ports(const InspectorDiscovery& discovery, std::string udid,
                                     std::vector<std::uint16_t> ports, std::optional<std::int64_t> frontmost,
                                     std::shared_ptr<PortProbeNotes> notes,
                                     std::function<void(std::optional<InspectorSession>)> done) {
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  auto candidates = std::make_shared<std::vector<InspectorSession>>();
  in_turn(
      std::move(ports),
      [env, udid, frontmost, notes, candidates](const std::uint16_t& port, std::function<void()> next) {
        env->query_port(port, "Inspector.getInfo", Json(),
                        [env, udid, frontmost, notes, candidates, port,
                         next = std::move(next)](InspectorQueryResult info) mutable {
                          if (!info.ok()) {
                            // Ports where no agent answers are a normal case, so the error is only
                            // noted and the walk goes on.
                            notes->probe_errors.push_back(fmt::format("{}: {}", port, info.error()));
                            return next();
                          }
                          const auto pid = reported_process_identifier(*info);
                          // Without a process id neither of the checks below can be made, so the
                          // agent cannot be tied to a simulator.
                          if (!pid) {
                            notes->probe_errors.push_back(
                                fmt::format("{}: Inspector agent did not report a process identifier.", port));
                            return next();
                          }
                          if (frontmost && *frontmost != *pid) {
                            notes->found.push_back(fmt::format("{}: background process {}", port, *pid));
                            return next();
                          }
                          inspector_process_belongs_to_udid(
                              env->run_tool, *pid, udid,
                              [notes, candidates, port, pid = *pid, info = std::move(*info),
                               next = std::move(next)](bool belongs) mutable {
                                if (!belongs) {
                                  notes->found.push_back(fmt::format("{}: process {}", port, pid));
                                  return next();
                                }
                                auto sources = inspector_available_sources(info);
                                candidates->push_back(InspectorSession{std::move(sources),
                                                                       {InspectorSessionTransport::TcpNdjson{port}},
                                                                       std::move(info), pid});
                                next();
                              });
                        });
      },
      [candidates, done = std::move(done)] { done(best_inspector_session(std::move(*candidates))); });
}

// Works in two passes: the fixed port range first, then the ports on which processes of this
// simulator listen. The second needs a run of lsof, so it is made only when the first finds
// nothing.
void inspector_session(const InspectorDiscovery& discovery, std::string udid, std::optional<std::int64_t> frontmost,
                       DiscoveryPhaseDone done) {
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  auto notes = std::make_shared<PortProbeNotes>();
  std::vector<std::uint16_t> fixed;
  // The counter is wider than a port, so it could not wrap around and loop forever even if the
  // range ended at 65535.
  for (unsigned port = kInspectorFirstPort; port <= kInspectorLastPort; ++port) fixed.push_back(static_cast<std::uint16_t>(port));
  // Called only after the second pass; it holds notes by pointer, so it sees what both passes
  // added. Inspectors that were turned away are reported ahead of probe errors.
  auto none_found = [udid, notes] {
    if (!notes->found.empty())
      return fmt::format("No in-app inspector matched simulator {}. Found inspectors on {}.", udid, joined(notes->found));
    const std::string suffix =
        notes->probe_errors.empty() ? std::string() : fmt::format(" First probe error: {}", notes->probe_errors.front());
    return fmt::format("No in-app inspector found for simulator {} on ports {}-{} or simulator-local listener ports.{}",
                       udid, kInspectorFirstPort, kInspectorLastPort, suffix);
  };
  find_inspector_session_on_ports(
      *env, udid, std::move(fixed), frontmost, notes,
      [env, udid, frontmost, notes, none_found, done = std::move(done)](std::optional<InspectorSession> session) mutable {
        if (session) return done(std::move(*session));
        discover_simulator_listener_ports(
            env->run_tool, udid,
            [env, udid, frontmost, notes, none_found,
             done = std::move(done)](error::Result<std::vector<std::uint16_t>, std::string> listed) mutable {
              std::vector<std::uint16_t> ports;
              // A failed listing does not end the search with its own error: it is noted, ports
              // stays empty, and the second pass then ends at once with the text of none_found.
              if (listed.ok()) ports = std::move(*listed);
              else notes->probe_errors.push_back(fmt::format("listener discovery: {}", listed.error()));
              // The fixed range was asked in the first pass; asking it again would cost time and
              // note the same findings twice.
              std::erase_if(ports, [](std::uint16_t p) { return p >= kInspectorFirstPort && p <= kInspectorLastPort; });
              find_inspector_session_on_ports(*env, udid, std::move(ports), frontmost, notes,
                                              [none_found, done = std::move(done)](std::optional<InspectorSession> found) {
                                                if (found) return done(std::move(*found));
                                                done(none_found());
                                              });
            });
      });
}

void inspector_session_for_discovery(const InspectorDiscovery& discovery, std::string udid, InspectorSessionDone done) {
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  // The frontmost process is asked for once and handed to each phase, so they agree on it even if
  // another app comes to the front meanwhile. An empty answer switches that comparison off.
  env->frontmost(udid, [env, udid, done = std::move(done)](std::optional<std::int64_t> frontmost) mutable {
    connected_inspector_session(*env, udid, frontmost, [env, udid, frontmost, done = std::move(done)](
                                                          error::Result<InspectorSession, std::string> hub) mutable {
      // A connected agent wins even if a later phase would offer a better-scored session; scores
      // are not compared across phases.
      if (hub.ok()) return done(std::move(hub).value());
      registry_inspector_session(
          *env, udid, frontmost,
          [env, udid, frontmost, m1 = std::move(hub).error(),
           done = std::move(done)](error::Result<InspectorSession, std::string> registry) mutable {
            if (registry.ok()) return done(std::move(registry).value());
            inspector_session(*env, udid, frontmost,
                              [m1 = std::move(m1), m2 = std::move(registry).error(),
                               done = std::move(done)](error::Result<InspectorSession, std::string> ports) {
                                if (ports.ok()) return done(std::move(ports).value());
                                done(fmt::format("{} {} {}", m1, m2, ports.error()));
                              });
          });
    });
  });
}

// The wanted process takes the place of the frontmost one, so agents of other processes are turned
// away and noted as background processes. The registry file is not consulted: only agents
// connected to this service and agents on ports can be the answer.
void inspector_session_for_process(const InspectorDiscovery& discovery, std::string udid, std::int64_t process_identifier,
                                   InspectorSessionDone done) {
  auto env = std::make_shared<const InspectorDiscovery>(discovery);
  connected_inspector_session(
      *env, udid, process_identifier,
      [env, udid, process_identifier, done = std::move(done)](error::Result<InspectorSession, std::string> hub) mutable {
        if (hub.ok()) return done(std::move(hub).value());
        inspector_session(*env, udid, process_identifier,
                          [hub_text = std::move(hub).error(), done = std::move(done)](
                              error::Result<InspectorSession, std::string> ports) {
                            if (ports.ok()) return done(std::move(ports).value());
                            done(fmt::format("{} {}", hub_text, ports.error()));
                          });
      });
}

}  // namespace kelmora::inspector_client
