#pragma once
// The emulator console: a line-based text protocol on the emulator's console port on the
// loopback interface. One cache of open, authenticated connections keyed by port, behind one
// mutex that serialises every console operation of every emulator (set-up and retry included);
// a failed command is retried once on a fresh connection.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::android {

//! The connect, read and write time-outs of a console connection.
inline constexpr std::chrono::milliseconds kConsoleTimeout{2000};

//! The console's token file in the home directory.
inline constexpr std::string_view kConsoleAuthTokenFile = ".emulator_console_auth_token";

//! One blocking TCP connection to 127.0.0.1 with read and write time-outs. Writes never raise
//! SIGPIPE.
class ConsoleConnection {
 public:
  //! "Unable to connect to Android emulator console on port {}: {}" (also when `timeout` passes)
  //! or "Unable to configure console timeout: {}".
  static error::AppResult<ConsoleConnection> connect(std::uint16_t port, std::chrono::milliseconds timeout);

  explicit ConsoleConnection(fd::UniqueFd socket) : socket_(std::move(socket)) {}

  //! Some bytes (0 at the end of the stream), or the system's error text (a time-out included).
  error::Result<std::size_t, std::string> read_some(char* buffer, std::size_t size);
  //! All of `bytes`, or the system's error text.
  error::Result<void, std::string> write_all(std::string_view bytes);

 private:
  fd::UniqueFd socket_;
};

//! Whether `reply` is complete: one of its lines ("\n"-separated, a final "\r" dropped, a last
//! piece without line feed included) is "OK" once trimmed, or begins with "KO" once its leading
//! white space is dropped.
bool console_reply_complete(std::string_view reply);

//! Reads until the reply is complete and returns all of it (decoded with replacement), also what
//! came after the completing line. "Android emulator console read failed: {}" or "Android
//! emulator console closed the connection.".
error::AppResult<std::string> read_android_console_response(ConsoleConnection& connection);

//! Writes `command` and "\n", reads the reply and judges it: success when it has an "OK" line and
//! no line beginning "KO" (leading white space dropped); else "Android emulator console rejected
//! `{}`: {}" with `shown` (the command when empty) and the trimmed reply.
error::AppResult<void> write_android_console_command(ConsoleConnection& connection, std::string_view command,
                                                     std::string_view shown = {});

//! Console connections keyed by port, created on demand and dropped when a command on them fails.
class ConsoleClient {
 public:
  explicit ConsoleClient(std::chrono::milliseconds timeout = kConsoleTimeout) : timeout_(timeout) {}

  //! Sends one command line (without line feed) to the console on `port`: on the cached
  //! connection, else on a new one (banner read, "auth" sent with the token file's contents when
  //! the banner asks for it). A failed command is retried once on a new connection; a failed
  //! set-up is returned at once. Holds the client's lock for the whole operation.
  error::AppResult<void> run(std::uint16_t port, std::string_view command);

  //! Whether a connection for `port` is cached.
  bool connected(std::uint16_t port) const;

 private:
  error::AppResult<ConsoleConnection> open(std::uint16_t port) const;

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, ConsoleConnection> connections_;
};

//! The process's console client.
ConsoleClient& android_console_connection_cache();

//! `android_console_connection_cache().run(port, command)`.
error::AppResult<void> run_android_console_command(std::uint16_t port, std::string_view command);

}  // namespace kelmora::android
