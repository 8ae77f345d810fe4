#pragma once
// A plain thread that ends the process with the restart status when it holds too many open
// descriptors, before a leak makes every accept and file open fail.
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

namespace kelmora::watchdog {

//! Entries of /dev/fd, including the descriptor the listing itself holds; none when the
//! listing cannot be opened.
std::optional<std::size_t> count_open_descriptors();

//! Starts the watchdog thread (its owner stops it by requesting a stop, and joins it): every
//! `interval` it counts the open descriptors and, when the count is above `limit`, prints "Open
//! file descriptor count reached {}; restarting kelmora server process." and exits with status
//! 75. A listing that cannot be opened is skipped. Throws std::system_error when no thread can
//! be started.
[[nodiscard]] std::jthread start_fd_pressure_watchdog(std::chrono::milliseconds interval = std::chrono::seconds(1),
                                                      std::size_t limit = 4096);

//! Raises the soft open-descriptor limit to the hard limit, so that the watchdog's limit and
//! not the default soft limit of 1024 is what a busy service meets first. A failure is logged.
void raise_open_file_limit();

}  // namespace kelmora::watchdog
