/*
 * Each call checks the request, makes a private directory and starts the tool under a time-out;
 * the rest happens in the continuation handed to the runner. That continuation holds the report,
 * the directory path and `done`, and it removes the directory before it answers, whichever way the
 * run ended. Failures found before the tool starts go to `done` from within the call itself.
 */
#include "performance/stack_sample.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "text/utf8.hpp"

namespace kelmora::performance {
namespace {

using runtime::ChildRun;

std::filesystem::path temp_directory(const std::filesystem::path& root) {
  if (!root.empty()) return root;
  // An empty TMPDIR counts as unset; an empty path would put the directory under the current one.
  if (auto dir = env::get("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

// A new directory only this user can enter (mkdtemp makes it 0700 under a fresh name).
std::optional<std::filesystem::path> private_directory(const std::filesystem::path& root) {
  std::string pattern = (temp_directory(root) / "kelmora-sample-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
  // holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return std::filesystem::path(pattern);
}

// Up to `limit` + 1 bytes of the file, never through a symbolic link; empty when unreadable.
std::string read_report(const std::filesystem::path& path, std::size_t limit) {
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string bytes;
  char buffer[65536];
  // At exactly `limit` bytes the loop reads once more, which is how a longer file shows itself.
  // With a limit of 262144, four full reads of 65536 reach it and a fifth goes past it or meets
  // the end.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void remove_all_quietly(const std::filesystem::path& dir) {
  // With an error_code the removal reports failure there instead of throwing into the
  // continuation.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::uint64_t stack_sample_seconds(std::uint64_t requested) {
  if (requested == 0) return 1;
  return requested > 30 ? 30 : requested;
}

std::string exit_status_text(const process::Output& output) {
  if (output.signal == 0) return fmt::format("exit status: {}", output.status);
  // The abbreviation comes without its prefix, so signal 9 reads "signal: 9 (SIGKILL)"; a number
  // with no known name gives null and stands alone.
  const char* abbrev = ::sigabbrev_np(output.signal);
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", output.signal, abbrev) : fmt::format("signal: {}", output.signal);
  if (output.core_dumped) text += " (core dumped)";
  return text;
}

void sample_stack(const Tools& tools, std::int32_t pid, std::uint64_t seconds,
                  std::function<void(error::AppResult<StackSampleReport>)> done, std::filesystem::path temp_root) {
  if (pid <= 0) return done(error::AppError::bad_request("Process id must be positive."));
  StackSampleReport report;
  report.pid = pid;
  report.seconds = stack_sample_seconds(seconds);
  report.sampled_at = now_ms();
  const auto dir = private_directory(temp_root);
  if (!dir) return done(error::AppError::native(fmt::format("Unable to run sample: {}", std::strerror(errno))));
  const auto path = *dir / fmt::format("kelmora-sample-{}-{}-{}.txt", pid, ::getpid(), report.sampled_at);
  // The tool gets 20 seconds beyond the sampling time: a request for 0 samples 1 second and may
  // run 21000 ms, one for 60 samples 30 seconds and may run 50000 ms.
  const std::chrono::milliseconds limit{(report.seconds + 20) * 1000};
  tools.run(tools.paths.sample, {std::to_string(pid), std::to_string(report.seconds), "-file", path.string()}, limit,
            [report = std::move(report), dir = *dir, path, done = std::move(done)](ChildRun run) mutable {
              if (run.end != ChildRun::End::Exited) {
                // The tool was killed and reaped; what it left goes with its directory.
                remove_all_quietly(dir);
                if (run.end == ChildRun::End::TimedOut)
                  return done(error::AppError::native("Timed out sampling process stacks."));
                return done(error::AppError::native(fmt::format("Unable to run sample: {}", run.start_error)));
              }
              report.stderr_text = std::string(text::trim_unicode(text::utf8_lossy(run.output.stderr_text)));
              // Read before the removal below, which takes the report file with it.
              std::string bytes = read_report(path, kStackReportLimit);
              remove_all_quietly(dir);
              report.truncated = bytes.size() > kStackReportLimit;
              // The cut may split a multi-byte character; the lossy decoding below copes with the
              // broken end.
              if (report.truncated) bytes.resize(kStackReportLimit);
              if (!run.output.success()) {
                if (!report.stderr_text.empty()) return done(error::AppError::native(report.stderr_text));
                return done(error::AppError::native(
                    fmt::format("sample exited with status {}", exit_status_text(run.output))));
              }
              report.report = text::utf8_lossy(bytes);
              done(std::move(report));
            });
}

}  // namespace kelmora::performance
