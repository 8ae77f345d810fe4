/*
 * Sends commands to an emulator's console over loopback TCP and turns the text replies into
 * success or an error. The client finds or opens the port's connection, then the command line is
 * written and the answer read until it holds a closing marker. A connection works in strict turns,
 * so one reply must be read before the next command is written.
 */
#include "android/console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "android/sdk_tools.hpp"
#include "error/error.hpp"
#include "logging/logging.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

using error::AppError;

namespace {

constexpr std::string_view kLogTarget = "kelmora::android::console";
constexpr std::size_t kReadPiece = 1024;

std::string system_text(int code) { return error::system_error(code).message(); }

// Takes the code as a parameter because a connect that finishes later reports its failure through
// SO_ERROR, not errno.
AppError connect_failure(std::uint16_t port, int code) {
  return AppError::native(
      fmt::format("Unable to connect to Android emulator console on port {}: {}", port, system_text(code)));
}

// Kept at 1 ms or more because a zero timeval means no time limit for these socket options. For
// example, 1500 ms becomes 1 s and 500000 microseconds.
timeval as_timeval(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Waits up to `timeout` for the non-blocking connect on `socket` to finish; its result code.
int finish_connect(int socket, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps interrupted polls from extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd item{socket, POLLOUT, 0};
  while (true) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms; rounding down would give 0 and report
    // the time-out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // The poll also returns when the connect has failed, so the outcome is read from SO_ERROR,
    // which is 0 on success.
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return errno;
    return failure;
  }
}

}  // namespace

error::AppResult<ConsoleConnection> ConsoleConnection::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return connect_failure(port, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect carries on in the background like one in progress, so both are waited
    // for and not started again. Other codes fail at once.
    const int code = errno == EINPROGRESS || errno == EINTR ? finish_connect(socket.get(), timeout) : errno;
    if (code != 0) return connect_failure(port, code);
  }
  // Back to blocking mode, because a non-blocking recv would fail at once whenever no bytes were
  // waiting, whatever time-out is set below.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The limit counts for each recv or send call, so a reply that arrives in pieces may take longer
  // than this in all.
  const timeval limit = as_timeval(timeout);
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(socket.get(), SOL_SOCKET, option, &limit, sizeof limit) != 0)
      return AppError::native(fmt::format("Unable to configure console timeout: {}", system_text(errno)));
  }
  return ConsoleConnection(std::move(socket));
}

error::Result<std::size_t, std::string> ConsoleConnection::read_some(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t got = ::recv(socket_.get(), buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return system_text(errno);
  }
}

error::Result<void, std::string> ConsoleConnection::write_all(std::string_view bytes) {
  // A send may take only part of the bytes: if it accepts 3 of 10, the next pass sends the other
  // 7.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return system_text(errno);
    if (sent == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

namespace {

bool is_ok_line(std::string_view line) { return text::trim_unicode(line) == "OK"; }

bool is_ko_line(std::string_view line) {
  const std::string_view trimmed = text::trim_unicode(line);
  // Only the leading side matters: trimming the end cannot remove a leading "KO".
  return trimmed.starts_with("KO");
}

}  // namespace

bool console_reply_complete(std::string_view reply) {
  const auto lines = output_lines(reply);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return is_ok_line(line) || is_ko_line(line); });
}

error::AppResult<std::string> read_android_console_response(ConsoleConnection& connection) {
  // The bytes are kept raw and decoded once the reply is whole, so that a character split
  // between two reads is not lost; the markers are ASCII either way.
  std::string reply;
  std::array<char, kReadPiece> piece{};
  while (true) {
    auto got = connection.read_some(piece.data(), piece.size());
    if (!got.ok()) return AppError::native(fmt::format("Android emulator console read failed: {}", got.error()));
    if (*got == 0) return AppError::native("Android emulator console closed the connection.");
    reply.append(piece.data(), *got);
    // The whole reply so far is tested after each piece, so an OK split into O and K by two reads
    // is still seen.
    if (console_reply_complete(reply)) return text::utf8_lossy(reply);
  }
}

error::AppResult<void> write_android_console_command(ConsoleConnection& connection, std::string_view command,
                                                     std::string_view shown) {
  for (std::string_view part : {command, std::string_view("\n")}) {
    if (auto written = connection.write_all(part); !written.ok())
      return AppError::native(fmt::format("Android emulator console write failed: {}", written.error()));
  }
  auto reply = read_android_console_response(connection);
  if (!reply.ok()) return std::move(reply).error();
  const auto lines = output_lines(*reply);
  const bool ok = std::any_of(lines.begin(), lines.end(), is_ok_line);
  const bool ko = std::any_of(lines.begin(), lines.end(), is_ko_line);
  // One reply can hold both markers, since reading keeps whatever arrived along with the
  // completing line; a KO then outweighs the OK.
  if (ok && !ko) return {};
  return AppError::native(fmt::format("Android emulator console rejected `{}`: {}", shown.empty() ? command : shown,
                                      text::trim_unicode(*reply)));
}

error::AppResult<ConsoleConnection> ConsoleClient::open(std::uint16_t port) const {
  auto connection = ConsoleConnection::connect(port, timeout_);
  if (!connection.ok()) return connection;
  // The console speaks first. Left unread, the OK of its greeting would be taken for the answer to
  // the first command.
  auto banner = read_android_console_response(*connection);
  if (!banner.ok()) return std::move(banner).error();
  if (banner->find("Authentication required") != std::string::npos) {
    const auto token_path = home_dir() / kConsoleAuthTokenFile;
    std::ifstream file(token_path, std::ios::binary);
    if (!file) {
      return AppError::native(fmt::format("Unable to read Android emulator console auth token at {}: {}",
                                          token_path.string(), system_text(errno)));
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    // Trimmed because a line feed at the end of the file would end the command early and send an
    // empty line after it.
    const std::string token(text::trim_unicode(contents.str()));
    // The last argument makes a rejection message quote the word auth in place of the command that
    // holds the token.
    if (auto authenticated = write_android_console_command(*connection, "auth " + token, "auth"); !authenticated.ok())
      return std::move(authenticated).error();
  }
  return connection;
}

// Makes at most two passes. If the emulator restarted and the cached connection is dead, the first
// pass fails and drops it, and the second connects anew and sends the command again. A KO reply
// takes the same path, so a rejected command is also sent twice.
error::AppResult<void> ConsoleClient::run(std::uint16_t port, std::string_view command) {
  std::lock_guard lock(mutex_);
  bool retry = true;
  while (true) {
    if (!connections_.contains(port)) {
      auto opened = open(port);
      if (!opened.ok()) return std::move(opened).error();
      connections_.emplace(port, std::move(*opened));
    }
    auto cached = connections_.find(port);
    if (cached == connections_.end()) return AppError::native("Android emulator console connection was missing.");
    auto sent = write_android_console_command(cached->second, command);
    if (sent.ok()) return sent;
    // Dropped because late bytes of the failed exchange could otherwise be read as the answer to
    // the next command.
    connections_.erase(cached);
    if (!retry) return sent;
    retry = false;
    logging::debug(kLogTarget, "Android emulator console command retry on {}: {}", port, sent.error().message());
  }
}

bool ConsoleClient::connected(std::uint16_t port) const {
  // Shares the mutex with run, so this waits until a command in progress has finished, its retry
  // included.
  std::lock_guard lock(mutex_);
  return connections_.contains(port);
}

ConsoleClient& android_console_connection_cache() {
  static ConsoleClient client;
  return client;
}

error::AppResult<void> run_android_console_command(std::uint16_t port, std::string_view command) {
  return android_console_connection_cache().run(port, command);
}

}  // namespace kelmora::android
