/*
 * Connects, reads and writes a Unix stream socket without ever blocking in the socket call itself:
 * each operation tries first and, if it would block, waits in poll() together with the cancel
 * descriptor. `wait_for` is the shared wait, and deadlines are fixed points on the steady clock,
 * so retries do not extend them. `read_packet_within` adds timed frame reads, feeding what it
 * receives to the caller's decoder, which must therefore be the same one for the whole life of a
 * connection.
 */
#include "webkit/unix_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "error/error.hpp"

namespace kelmora::webkit {

namespace {

using Clock = std::chrono::steady_clock;
using error::AppError;

constexpr std::string_view kConnectTimedOut = "Timed out connecting to simulator webinspectord.";

std::string system_text(int code) { return error::system_error(code).message(); }

AppError connect_failure(const std::string& path, int code) {
  return AppError::native(fmt::format("Unable to connect to simulator webinspectord at {}: {}", path, system_text(code)));
}

// No deadline: wait without a limit.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Milliseconds for poll(): -1 without a limit, at least 1 while any time is left.
int poll_timeout(Clock::time_point deadline) {
  // The maximum time point is tested first and never used in the subtraction. Rounding up turns
  // 0.3 ms into 1, as 0 would make the callers spin until the deadline; the cap keeps the value
  // within an int.
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

// Checks without waiting. A hang-up or error on the descriptor counts as readable, and a negative
// descriptor never does.
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd item{fd, POLLIN, 0};
  return ::poll(&item, 1, 0) > 0 && (item.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

enum class Ready { Socket, Other, TimedOut };

// Waits for `events` on `socket`, or for any of `others` to be readable, until `deadline`.
// The others are checked first: a readable cancel descriptor wins over a ready socket.
Ready wait_for(int socket, short events, std::span<const int> others, Clock::time_point deadline) {
  // Room for the socket and two other descriptors; negative ones are left out, and any beyond that
  // would be ignored.
  std::array<pollfd, 3> items{};
  std::size_t count = 0;
  items[count++] = {socket, events, 0};
  for (int other : others) {
    if (other >= 0 && count < items.size()) items[count++] = {other, POLLIN, 0};
  }
  while (true) {
    // The timeout is computed anew on each pass, so an interrupted poll() waits only for the time
    // still left.
    const int ready = ::poll(items.data(), count, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? Ready::TimedOut : Ready::Socket;  // a failed poll lets the I/O report
    for (std::size_t i = 1; i < count; ++i) {
      if (items[i].revents != 0) return Ready::Other;
    }
    return Ready::Socket;
  }
}

}  // namespace

UnixStream::UnixStream(fd::UniqueFd socket) : socket_(std::move(socket)) {
  // The reads and writes here also pass MSG_DONTWAIT, so they do not depend on this flag having
  // been set.
  const int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
}

error::AppResult<std::unique_ptr<UnixStream>> UnixStream::connect(const std::string& path, std::chrono::milliseconds timeout,
                                                                 int cancel_fd) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs a terminating NUL inside `sun_path`, so a path exactly as long as the array is
  // refused too. The zeroed address supplies that NUL.
  if (path.size() >= sizeof address.sun_path) return connect_failure(path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return connect_failure(path, errno);
  const int cancel[] = {cancel_fd};
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN) {
      // The listener's backlog is full: a Unix socket does not queue the attempt, so try again.
      if (Clock::now() >= deadline || readable(cancel_fd)) return AppError::native(std::string(kConnectTimedOut));
      // Waits 10 ms or until the deadline, whichever is sooner: with 3 ms left it waits 3. Without
      // a cancel descriptor poll() gets no entries and simply sleeps.
      const auto pause = std::min<Clock::time_point>(deadline, Clock::now() + std::chrono::milliseconds(10));
      pollfd item{cancel_fd, POLLIN, 0};
      (void)::poll(&item, cancel_fd >= 0 ? 1 : 0, poll_timeout(pause));
      continue;
    }
    if (code != EINPROGRESS) return connect_failure(path, code);
    if (wait_for(socket.get(), POLLOUT, cancel, deadline) != Ready::Socket)
      return AppError::native(std::string(kConnectTimedOut));
    // The socket becomes writable when a connect fails as well as when it succeeds; SO_ERROR tells
    // which.
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
    if (failure != 0) return connect_failure(path, failure);
    break;
  }
  // The cancel descriptor served only the connect. The new stream has none until `set_cancel_fd`
  // is called.
  return std::make_unique<UnixStream>(std::move(socket));
}

error::Result<std::size_t, std::string> UnixStream::read_some(std::span<std::uint8_t> buffer) {
  while (true) {
    // The read is tried before any wait, so bytes already queued are returned even when the cancel
    // descriptor is readable.
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return system_text(errno);
    if (wait_readable(std::nullopt) == Wait::Woken) return std::string(kStreamCancelledText);
  }
}

error::Result<std::size_t, std::string> UnixStream::write_some(std::span<const std::uint8_t> bytes) {
  const int cancel[] = {cancel_fd_};
  while (true) {
    // Unlike a read, a write checks for cancellation before each attempt, so nothing more is sent
    // after a stop even if the socket has room.
    if (readable(cancel_fd_)) return std::string(kStreamCancelledText);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. Fewer bytes than given may be taken, so the caller must send the rest.
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return system_text(errno);
    if (wait_for(socket_.get(), POLLOUT, cancel, kNoDeadline) == Ready::Other) return std::string(kStreamCancelledText);
  }
}

UnixStream::Wait UnixStream::wait_readable(std::optional<std::chrono::milliseconds> timeout, int wake_fd) const {
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : kNoDeadline;
  const int others[] = {cancel_fd_, wake_fd};
  switch (wait_for(socket_.get(), POLLIN, others, deadline)) {
    case Ready::Socket: return Wait::Readable;
    case Ready::Other: return Wait::Woken;
    case Ready::TimedOut: break;
  }
  return Wait::TimedOut;
}

std::optional<error::AppResult<Bytes>> read_packet_within(UnixStream& stream, FrameDecoder& decoder,
                                                          std::chrono::milliseconds timeout, int wake_fd) {
  // One deadline covers the whole frame, so a peer that sends it in small pieces cannot stretch
  // the wait.
  const auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (true) {
    // The decoder is asked before the clock, so a frame completed by an earlier read is returned
    // even with a zero timeout.
    if (auto frame = decoder.next()) return std::move(*frame);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    // A wake-up and a time-out both give nothing; a caller that must tell them apart has to check
    // its own stop state.
    if (stream.wait_readable(left, wake_fd) != UnixStream::Wait::Readable) return std::nullopt;
    // Noted before the read, so that an error names the part of the frame that was awaited: the
    // first four bytes are the header.
    const bool in_header = decoder.buffered() < 4;
    const ssize_t got = ::recv(stream.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got < 0) {
      // The socket may turn out to have nothing despite poll(); the loop then waits again for the
      // remaining time.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return error::AppResult<Bytes>(AppError::native(
          fmt::format("Unable to read WebKit packet {}: {}", in_header ? "header" : "body", system_text(errno))));
    }
    if (got == 0) {
      // The decoder supplies the error if the stream ended inside a frame; an end between frames
      // is reported as a missing header.
      if (auto failure = decoder.end_of_stream_error()) return error::AppResult<Bytes>(std::move(*failure));
      return error::AppResult<Bytes>(AppError::native("Unable to read WebKit packet header: early eof"));
    }
    // One read can hold several frames or part of one. The next pass takes the first whole frame,
    // and the rest stays in the decoder for later calls.
    decoder.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace kelmora::webkit
