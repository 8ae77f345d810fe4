#pragma once
// The emulator console: a line-based text protocol on 127.0.0.1:<console port>. Lines from
// the client end in "\n" (a "\r" before it is dropped); every line the console writes ends in
// "\r\n".
//   banner      "Android Console: Authentication required", "Android Console: type 'auth
//               <auth_token>' to authenticate", "Android Console: you can find your
//               <auth_token> in ", "'<token file>'", "OK" — or, when the token file is empty or
//               the noAuth fault is on, "Android Console: type 'help' for a list of commands",
//               "OK"
//   auth T      "Android Console: type 'help' for a list of commands", "OK"; a wrong token
//               "KO: authentication token does not match ~/.emulator_console_auth_token"
//   avd name    the AVD name, "OK"        avd status   "virtual device is running", "OK"
//   event mouse X Y Z B   a touch at pixel (X, Y) of the display, pressed when B is not 0: "OK"
//   event text T          types T: "OK"          event send …   recorded: "OK"
//   rotate      turns the display a quarter: "OK"      ping   "I am alive!", "OK"
//   help        the commands, "OK"                      quit, exit   closes the connection
//   kill        "OK: killing emulator, bye bye", then the emulator exits
//   anything else (and, before authentication, anything but auth, help, ping and quit)
//               "KO: unknown command, try 'help'"
// Fault switches ("console" in the device's faults.json, read afresh for every connection and
// command): "noAuth": true; "dropAfter": N (after the N-th reply on a connection every
// connection is closed and the port listened on again after "restartMs", default 0);
// "silent": true or [command prefixes] (no reply); "silentBanner": true; "splitReplies": true
// (each reply in two pieces, the cut inside its last line, "splitDelayMs" apart, default 30);
// "indentedKo": TEXT (every command but auth, help, ping and quit answered "  KO: TEXT");
// "invalidUtf8": true (a line of bytes that are not UTF-8 before each reply's last line).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <poll.h>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::platform::devicehost::android {

struct ConsoleFaults {
  bool no_auth = false;
  unsigned drop_after = 0;
  std::chrono::milliseconds restart_delay{0};
  bool silent_all = false;
  std::vector<std::string> silent_prefixes;
  bool silent_banner = false;
  bool split_replies = false;
  std::chrono::milliseconds split_delay{30};
  std::optional<std::string> indented_ko;
  bool invalid_utf8 = false;
};
//! The "console" member of a device's faults.json.
ConsoleFaults console_faults(const nlohmann::json& faults);

//! What the console does to its device.
struct ConsoleDevice {
  std::string avd_name;
  std::function<ConsoleFaults()> faults;
  //! The token file's path and its contents (read afresh for every connection): an empty
  //! token needs no authentication.
  std::string token_path;
  std::function<std::string()> token;
  std::function<void(long x, long y, long buttons)> mouse;
  std::function<void(const std::string& text)> type_text;
  std::function<void()> rotate;
  //! After the kill reply went out.
  std::function<void()> kill;
  std::function<void(nlohmann::ordered_json event)> log;
};

class ConsoleServer {
 public:
  using Clock = std::chrono::steady_clock;
  //! Listens on 127.0.0.1:`port`; fails when the port is taken.
  static error::Result<std::unique_ptr<ConsoleServer>> create(std::uint16_t port, ConsoleDevice device);
  ~ConsoleServer();

  std::uint16_t port() const { return port_; }
  //! Appends the descriptors to poll; `dispatch` takes the same entries back after the poll.
  void collect(std::vector<pollfd>& fds);
  void dispatch(const std::vector<pollfd>& fds);
  //! The next moment a delayed write or a restart is due.
  std::optional<Clock::time_point> next_due() const;
  void on_time(Clock::time_point now);

 private:
  struct Connection;
  ConsoleServer(std::uint16_t port, fd::UniqueFd listener, ConsoleDevice device);
  void accept_one();
  void read_from(Connection& connection);
  void command(Connection& connection, const std::string& line);
  void reply(Connection& connection, std::string text, const ConsoleFaults& faults);
  void flush(Connection& connection, Clock::time_point now);
  //! Closes every connection and the listener, and listens again after `delay`.
  void restart(std::chrono::milliseconds delay);
  void relisten(Clock::time_point now);

  std::uint16_t port_;
  fd::UniqueFd listener_;
  ConsoleDevice device_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::optional<Clock::time_point> relisten_at_;
  std::size_t collected_from_ = 0;
  bool collected_listener_ = false;
};

}  // namespace kelmora::platform::devicehost::android
