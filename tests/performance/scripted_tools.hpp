#pragma once
// A tool runner that answers from a script instead of starting programs, and records the calls.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "performance/sampling.hpp"

namespace kelmora::performance::testing {

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout;
};

inline runtime::ChildRun exited(int status, std::string out, std::string err = {}) {
  runtime::ChildRun run;
  run.end = runtime::ChildRun::End::Exited;
  run.output.status = status;
  run.output.stdout_text = std::move(out);
  run.output.stderr_text = std::move(err);
  return run;
}

inline runtime::ChildRun ended(runtime::ChildRun::End end, std::string why = {}) {
  runtime::ChildRun run;
  run.end = end;
  run.start_error = std::move(why);
  return run;
}

//! Tools named ps, lsof, nettop and sample whose runs `answer` decides (synchronously).
struct ScriptedTools {
  std::function<runtime::ChildRun(const ToolCall&)> answer;
  std::shared_ptr<std::vector<ToolCall>> calls = std::make_shared<std::vector<ToolCall>>();

  Tools tools() const {
    auto answer_copy = answer;
    auto log = calls;
    return {HostTools{"ps", "lsof", "nettop", "sample"},
            [answer_copy, log](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                               runtime::ToolDone done) {
              ToolCall call{std::move(program), std::move(args), timeout};
              log->push_back(call);
              done(answer_copy(call));
            }};
  }
};

//! Tools whose runs stay pending until the test ends them, in any order (as the pool may).
struct DeferredTools {
  struct Pending {
    ToolCall call;
    runtime::ToolDone done;
  };
  std::shared_ptr<std::vector<Pending>> pending = std::make_shared<std::vector<Pending>>();

  Tools tools() const {
    auto queue = pending;
    return {HostTools{"ps", "lsof", "nettop", "sample"},
            [queue](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                    runtime::ToolDone done) {
              queue->push_back({ToolCall{std::move(program), std::move(args), timeout}, std::move(done)});
            }};
  }

  //! How many runs of `program` are pending.
  std::size_t running(const std::string& program) const {
    std::size_t count = 0;
    for (const auto& run : *pending) count += run.call.program == program;
    return count;
  }

  //! Ends the oldest pending run of `program` whose arguments hold `arg` with `run`; false
  //! when there is none.
  bool end(const std::string& program, const std::string& arg, runtime::ChildRun run) {
    for (auto at = pending->begin(); at != pending->end(); ++at) {
      if (at->call.program != program || std::find(at->call.args.begin(), at->call.args.end(), arg) == at->call.args.end())
        continue;
      auto done = std::move(at->done);
      pending->erase(at);
      done(std::move(run));
      return true;
    }
    return false;
  }
};

}  // namespace kelmora::performance::testing
