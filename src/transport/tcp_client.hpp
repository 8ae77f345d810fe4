#pragma once
// A TCP client for short exchanges with local peers: connect under a deadline (name
// resolution included), write everything, then read to the end of the stream under one
// deadline, line by line under a deadline per line, or piece by piece under a deadline per
// piece. Every read is capped. The operations run on one internal I/O thread and report to
// their continuations there, once each; no caller's thread ever waits. One read and one write
// may be in progress at a time. The socket closes when the last handle goes or on `close()`;
// after a failed operation, or a time-out of anything but `read_some`, it is closed already.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace kelmora::transport {

//! Why an operation failed.
struct TcpFailure {
  enum class Kind {
    TimedOut,  //!< its deadline passed
    Failed,    //!< the system or the resolver refused; `message` is their text
    TooLarge,  //!< the peer sent more than the read's limit
  };
  Kind kind = Kind::Failed;
  std::string message;
};

//! How many bytes one read from the socket takes at most.
inline constexpr std::size_t kTcpReadChunk = 8192;

class TcpConnection {
 public:
  using ConnectDone = std::function<void(error::Result<TcpConnection, TcpFailure>)>;
  using WriteDone = std::function<void(error::Result<void, TcpFailure>)>;
  using ReadDone = std::function<void(error::Result<std::string, TcpFailure>)>;
  //! A line without its LF (the stream's last line may have had none); none when the stream
  //! ended before any byte of the line.
  using LineDone = std::function<void(error::Result<std::optional<std::string>, TcpFailure>)>;

  //! Connects to `host` (a numeric address, IPv6 without brackets, or a name for the system
  //! resolver, whose addresses are tried in turn) and `port`, all within `timeout`.
  static void connect(std::string host, std::uint16_t port, std::chrono::milliseconds timeout, ConnectDone done);

  //! Writes all of `bytes`; no deadline.
  void write_all(std::string bytes, WriteDone done) const;
  //! Writes all of `bytes` within `timeout` of this call. When the deadline passes first the
  //! connection is closed (part of the bytes may have gone out) and the write fails as TimedOut.
  void write_all(std::string bytes, std::chrono::milliseconds timeout, WriteDone done) const;
  //! The next bytes of the stream, at least one and at most `max` (taken as 1 when 0); the
  //! empty text once the peer has closed its side. When `timeout` passes first, counted from
  //! this call, the read fails as TimedOut and the connection stays open: the socket read it
  //! started goes on, and what it takes in is handed to the next read of any kind, so a
  //! time-out loses no byte of the stream.
  void read_some(std::chrono::milliseconds timeout, std::size_t max, ReadDone done) const;
  //! Everything until the peer closes, within one deadline that arriving data does not renew;
  //! more than `limit` bytes fail as TooLarge.
  void read_to_end(std::chrono::milliseconds timeout, std::size_t limit, ReadDone done) const;
  //! The next line, within `timeout` of this call; a line longer than `limit` bytes fails as
  //! TooLarge. Bytes after the line's LF stay for the next call.
  void read_line(std::chrono::milliseconds timeout, std::size_t limit, LineDone done) const;
  //! Closes the socket; an operation in progress fails.
  void close() const;

  struct Impl;

 private:
  explicit TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelmora::transport
