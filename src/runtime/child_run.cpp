/*
 * Runs a program as one pool task and turns its outcome into a `ChildRun` for the continuation.
 * The pool runs either the task or its cancellation, and both report through the same shared
 * `finish`, so the caller hears of a run that was cancelled as well.
 */
#include "runtime/child_run.hpp"

#include <string>

#include "runtime/blocking_pool.hpp"
#include "runtime/device_work_time.hpp"

namespace kelmora::runtime {

void run_child(const std::shared_ptr<BlockingPool>& pool, std::string program, std::vector<std::string> args,
               std::chrono::milliseconds timeout, std::function<void(ChildRun)> done) {
  auto finish = std::make_shared<std::function<void(ChildRun)>>(std::move(done));
  pool->spawn(
      [program = std::move(program), args = std::move(args), timeout, finish] {
        process::RunOptions options;
        options.timeout = timeout;
        options.own_process_group = true;
        options.output_limit = kChildOutputLimit;
        options.search_path = true;
        const auto began = std::chrono::steady_clock::now();
        auto ran = process::run_bounded(program, args, options);
        // Counted before the outcome is looked at, so failed and timed-out runs add their time
        // too.
        add_device_work(began);
        ChildRun result;
        if (!ran.ok()) {
          // The innermost cause is the system's own text.
          result.start_error = ran.error().chain().back();
        } else if (ran->output_cut) {
          // Tested before the time-out: a run with both flags set is reported as TooMuchOutput.
          result.end = ChildRun::End::TooMuchOutput;
          result.start_error = "it wrote more than " + std::to_string(kChildOutputLimit) + " bytes of output";
        } else if (ran->timed_out) {
          result.end = ChildRun::End::TimedOut;
        } else {
          // Exited says nothing about success; a failing exit status arrives here too, inside
          // `output`.
          result.end = ChildRun::End::Exited;
          result.output = std::move(ran->output);
        }
        (*finish)(std::move(result));
      },
      [finish] {
        // `end` keeps its default, NotStarted.
        ChildRun result;
        result.start_error = "the blocking pool has shut down";
        (*finish)(std::move(result));
      });
}

}  // namespace kelmora::runtime
