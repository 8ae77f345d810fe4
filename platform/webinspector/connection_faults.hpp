#pragma once
// Fault switches of the inspector daemon, per device: the "webinspector" entry of
// `<device dir>/faults.json`, read when a connection is accepted (so a test switches them before
// it connects):
//   {"webinspector": {"writeChunkBytes": N, "writeDelayMs": N, "silent": true, "disconnectAfter": N}}
//   writeChunkBytes   every write sends at most N bytes (frames arrive in pieces)
//   writeDelayMs      a pause of N ms after each write (slow frames)
//   silent            the connection reads (and logs) everything and never writes
//   disconnectAfter   the connection is closed as its N-th message arrives (logged, unanswered)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kelmora::platform::webinspector {

struct ConnectionFaults {
  std::size_t write_chunk_bytes = 0;  //!< 0: no limit
  std::chrono::milliseconds write_delay{0};
  bool silent = false;
  std::uint64_t disconnect_after = 0;  //!< 0: never
};

//! The switches in force; an unreadable file or entry switches nothing.
ConnectionFaults connection_faults(const std::filesystem::path& device_dir);

}  // namespace kelmora::platform::webinspector
