#pragma once
// A connected Unix stream socket to the remote-inspector daemon, used by one thread. Reads and
// writes block until done, the peer fails, or the stream's cancel descriptor becomes readable
// (a service stop); the timed frame read waits at most a given time and keeps every byte it took
// in the connection's FrameDecoder, so a time-out never breaks the framing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error/app_error.hpp"
#include "fd/unique_fd.hpp"
#include "webkit/wire.hpp"

namespace kelmora::webkit {

//! The error text of a read or write that the cancel descriptor interrupted.
inline constexpr std::string_view kStreamCancelledText = "Operation canceled";

class UnixStream final : public PacketReader, public PacketWriter {
 public:
  //! Connects within `timeout`: `Native` "Timed out connecting to simulator webinspectord." or
  //! `Native` "Unable to connect to simulator webinspectord at {path}: {system error}".
  //! A readable `cancel_fd` (if >= 0) gives up waiting, with the time-out's text.
  static error::AppResult<std::unique_ptr<UnixStream>> connect(const std::string& path,
                                                               std::chrono::milliseconds timeout, int cancel_fd = -1);

  //! Takes an already connected stream socket (one end of a socketpair, say).
  explicit UnixStream(fd::UniqueFd socket);

  //! Blocks until some bytes arrive (0 at the end of the stream).
  error::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer) override;
  //! Blocks until some bytes are taken.
  error::Result<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes) override;

  //! The socket, for poll() beside other descriptors.
  int fd() const { return socket_.get(); }

  //! A descriptor whose readability makes every later blocking wait of this stream fail with
  //! kStreamCancelledText (-1: none).
  void set_cancel_fd(int fd) { cancel_fd_ = fd; }
  int cancel_fd() const { return cancel_fd_; }

  enum class Wait { Readable, TimedOut, Woken };
  //! Waits until the socket is readable (data, end of stream or an error), `timeout` passes
  //! (none: no limit), or `wake_fd` (if >= 0) or the cancel descriptor is readable.
  Wait wait_readable(std::optional<std::chrono::milliseconds> timeout, int wake_fd = -1) const;

 private:
  fd::UniqueFd socket_;
  int cancel_fd_ = -1;
};

//! Reads one frame within `timeout`: nothing when the wait ran out or `wake_fd` (if >= 0) or the
//! stream's cancel descriptor became readable first; the bytes already taken stay in `decoder`
//! for the next call. The error texts are those of `read_packet`.
std::optional<error::AppResult<Bytes>> read_packet_within(UnixStream& stream, FrameDecoder& decoder,
                                                          std::chrono::milliseconds timeout, int wake_fd = -1);

}  // namespace kelmora::webkit
