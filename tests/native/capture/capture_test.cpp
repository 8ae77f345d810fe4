// The recorder process's start signal and stop escalation against small shell recorders, and
// the finished-MP4 test of a recording's bytes.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/capture/recording_process.hpp"
#include "native/capture/screen_capture.hpp"

namespace kelmora::native::capture {
namespace {

// Runs a script in place of a recorder. It uses EXPECT because ASSERT returns without a value and
// so does not compile in a function that returns one.
std::unique_ptr<RecordingProcess> shell(const std::string& script) {
  auto launched = RecordingProcess::launch("/bin/sh", {"-c", script});
  EXPECT_TRUE(launched.ok());
  return launched.ok() ? std::move(*launched) : nullptr;
}

// Polls up to 500 times, 10 ms apart, so for about five seconds. Finding the signal also consumes
// it: the next take_start_signal gives false.
bool wait_for_start(RecordingProcess& process) {
  for (int i = 0; i < 500; ++i) {
    if (process.take_start_signal()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Short waits for the steps after the one whose length is passed to stop, so that escalating stops
// end quickly.
constexpr StopWaits kShortWaits{0.5, 0.5};

TEST(RecordingProcess, StartMessageSplitAcrossWritesIsSeenOnceAndAnInterruptEndsIt) {
  // The sleep separates `Record` from `ing started`, so the message has to be recognised across
  // two writes. The trap prints a last line and exits with 0, which is what lets stop return true.
  auto process = shell(
      "trap 'echo finished; exit 0' INT; echo out; printf 'Record' >&2; sleep 0.1; echo 'ing started' >&2;"
      "while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_for_start(*process));
  EXPECT_FALSE(process->take_start_signal());
  EXPECT_TRUE(process->stop(5, kShortWaits));
  process->close_pipes();
  EXPECT_FALSE(process->running());
  EXPECT_EQ(process->stderr_snapshot(), "Recording started\n");
  EXPECT_EQ(process->stdout_snapshot(), "out\nfinished\n");
}

TEST(RecordingProcess, StartMessageOnStandardOutputDoesNotCount) {
  auto process = shell("echo 'Recording started'; sleep 0.3");
  // Waits up to 600 ms for a script that sleeps 300 ms, so the text has time to arrive before the
  // missing signal is checked.
  for (int i = 0; i < 60 && process->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process->take_start_signal());
}

TEST(RecordingProcess, RecorderIgnoringInterruptAndTerminateIsKilledAndReaped) {
  // An empty trap makes the shell ignore both signals, and the sleep commands it starts inherit
  // that, so neither signal ends the loop.
  auto process = shell("trap '' INT TERM; echo 'Recording started' >&2; while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_for_start(*process));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(process->stop(0.3, kShortWaits));
  // The bound sits just under 0.3 s + 0.5 s = 0.8 s, the first wait plus one short wait. A stop
  // that killed at once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  EXPECT_FALSE(process->running());
  process->close_pipes();
}

TEST(RecordingProcess, AnExitWithAFailureStatusAfterTheInterruptIsNotClean) {
  auto process = shell("trap 'echo failed >&2; exit 1' INT; echo 'Recording started' >&2; while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_for_start(*process));
  // Five seconds are ample for the trap to run, so the false result comes from exit status 1 and
  // not from an escalation.
  EXPECT_FALSE(process->stop(5, kShortWaits));
  EXPECT_FALSE(process->running());
  process->close_pipes();
  EXPECT_EQ(process->stderr_snapshot(), "Recording started\nfailed\n");
}

TEST(RecordingProcess, ProcessThatEndedBeforeTheStopIsNotAnExitAfterTheInterrupt) {
  auto process = shell("echo 'gone' >&2");
  EXPECT_TRUE(process->wait_for_exit(5));
  // The script ended with status 0, but stop still gives false because the exit came before its
  // interrupt.
  EXPECT_FALSE(process->stop(1, kShortWaits));
  process->close_pipes();
  EXPECT_EQ(process->stderr_snapshot(), "gone\n");
}

// Builds one MP4 box: a big-endian 32-bit size, the type and a zeroed payload. The size includes
// the 8 header bytes, so a payload of 40 gives 48. `declared` puts another size in the header
// without changing the bytes that follow.
Bytes box(std::string_view type, std::size_t payload, std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t size = declared.value_or(static_cast<std::uint32_t>(8 + payload));
  Bytes out = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), type.begin(), type.end());
  out.resize(out.size() + payload, 0);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(CompleteMoovBox, OnlyATopLevelIndexThatEndsInTheFile) {
  // A size of 1 means that a 64-bit size follows the type. Here it is 20: 16 header bytes plus the
  // 4 payload bytes added by the resize.
  Bytes large = join({box("ftyp", 8), {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 20}});
  large.resize(large.size() + 4, 0);
  Bytes truncated_large = large;
  truncated_large.pop_back();
  Bytes truncated = join({box("ftyp", 8), box("moov", 40)});
  // The box declares 48 bytes, but only 47 are left in the file.
  truncated.resize(truncated.size() - 1);
  // Two rows rest on their declared sizes. An `ftyp` of size 4 is smaller than its own 8-byte
  // header. A `free` box of size 24 spans its 8 header bytes and the 16 bytes of the `moov` after
  // it, so that `moov` is not at the top level.
  const struct {
    const char* what;
    Bytes bytes;
    bool complete;
  } cases[] = {
      {"index after the media", join({box("ftyp", 8), box("mdat", 100), box("moov", 40)}), true},
      {"index first", join({box("ftyp", 8), box("moov", 40), box("mdat", 10)}), true},
      {"media without index (killed recorder)", join({box("ftyp", 8), box("mdat", 100)}), false},
      {"index cut short", truncated, false},
      {"64-bit size", large, true},
      {"64-bit size cut short", truncated_large, false},
      {"size 0 runs to the end", join({box("ftyp", 8), box("moov", 12, 0)}), true},
      {"box smaller than its header", join({box("ftyp", 8, 4), box("moov", 8)}), false},
      {"moov inside another box", join({box("ftyp", 8), box("free", 0, 24), box("moov", 8)}), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_complete_moov_box(c.bytes), c.complete) << c.what;
}

}  // namespace
}  // namespace kelmora::native::capture
