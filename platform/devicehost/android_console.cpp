/*
 * Serves a line-based text console on a loopback TCP port from the owner's poll loop, with
 * switchable faults that make it misbehave. The owner calls collect, polls, hands the same vector
 * to dispatch, and calls on_time when next_due falls due; the sockets don't block and no thread is
 * started here. A line travels from read_from through command, which drives the ConsoleDevice, to
 * reply, which queues timed chunks that flush sends. Connections are first marked closed and
 * erased later by dispatch or on_time, so references to them hold while a command runs.
 */
#include "platform/devicehost/android_console.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

namespace kelmora::platform::devicehost::android {
namespace {

// Bounds the unfinished line a client may leave buffered; read_from applies it after taking out
// the complete lines.
constexpr std::size_t kMaxLine = 64 * 1024;

error::Result<fd::UniqueFd> listen_on(std::uint16_t port) {
  // Non-blocking, so that accepting a client that has already gone returns at once instead of
  // stalling the loop.
  fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return error::system_error(errno, "create the console socket");
  // Lets relisten bind the port again while connections of the previous listener still linger in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return error::system_error(errno, "console port " + std::to_string(port) + " is not available");
  return listener;
}

bool starts_with_word(const std::string& line, std::string_view word) {
  return line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
}

// Runs of spaces yield no empty words. Tabs don't separate, and a line with any other character
// yields at least one word, which command relies on for its verb.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The last line of a reply, without its line end.
std::string last_line(const std::string& reply) {
  const std::string body = reply.substr(0, reply.find_last_not_of("\r\n") + 1);
  const auto start = body.rfind('\n');
  return start == std::string::npos ? body : body.substr(start + 1);
}

// The whole text has to be a number: "-3" is accepted, while "12x", "+3", empty text and values
// too large for a long give none.
std::optional<long> integer(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char kHelp[] =
    "Android console commands:\r\n\r\n"
    "    help|h|?         print a list of commands\r\n"
    "    auth             authenticate the console session\r\n"
    "    avd              control the virtual device (name, status)\r\n"
    "    event            simulate hardware events (mouse, text, send)\r\n"
    "    rotate           rotate the screen by 90 degrees\r\n"
    "    ping             check that the emulator is alive\r\n"
    "    kill             kill the emulator instance\r\n"
    "    quit|exit        quit the control session\r\n\r\n"
    "OK\r\n";

}  // namespace

ConsoleFaults console_faults(const nlohmann::json& faults) {
  ConsoleFaults out;
  auto console = faults.find("console");
  if (console == faults.end() || !console->is_object()) return out;
  const auto& c = *console;
  out.no_auth = c.value("noAuth", false);
  out.drop_after = c.value("dropAfter", 0u);
  out.restart_delay = std::chrono::milliseconds(c.value("restartMs", 0));
  // Takes two forms: a boolean silences every command that gets as far as the silent check, an
  // array silences the lines starting with one of its strings.
  if (auto silent = c.find("silent"); silent != c.end()) {
    if (silent->is_boolean()) out.silent_all = silent->get<bool>();
    if (silent->is_array())
      for (const auto& prefix : *silent)
        if (prefix.is_string()) out.silent_prefixes.push_back(prefix.get<std::string>());
  }
  out.silent_banner = c.value("silentBanner", false);
  out.split_replies = c.value("splitReplies", false);
  out.split_delay = std::chrono::milliseconds(c.value("splitDelayMs", 30));
  if (auto ko = c.find("indentedKo"); ko != c.end() && ko->is_string()) out.indented_ko = ko->get<std::string>();
  out.invalid_utf8 = c.value("invalidUtf8", false);
  return out;
}

// State of one client. The due times in output never decrease, so looking at the front chunk is
// enough to know when to send next.
struct ConsoleServer::Connection {
  fd::UniqueFd socket;
  std::string input;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> output;
  bool authenticated = false;
  // Counts answered commands on this connection for the drop_after fault; the banner, silent lines
  // and quit don't count.
  unsigned answered = 0;
  bool close_after_output = false;
  bool kill_after_output = false;
  // Marks the connection for removal; the object stays in connections_ until the next erase.
  bool closed = false;
};

// Binds the port before the object is built, so a port in use is reported as an error and no
// half-working server exists.
error::Result<std::unique_ptr<ConsoleServer>> ConsoleServer::create(std::uint16_t port, ConsoleDevice device) {
  auto listener = listen_on(port);
  if (!listener.ok()) return std::move(listener).error();
  return std::unique_ptr<ConsoleServer>(new ConsoleServer(port, std::move(*listener), std::move(device)));
}

ConsoleServer::ConsoleServer(std::uint16_t port, fd::UniqueFd listener, ConsoleDevice device)
    : port_(port), listener_(std::move(listener)), device_(std::move(device)) {}

// Defined here because destroying the connections needs the complete Connection type.
ConsoleServer::~ConsoleServer() = default;

void ConsoleServer::collect(std::vector<pollfd>& fds) {
  // Remembers where this server's entries begin, as the vector may already hold others. The order
  // is the listener, if there is one, then the connections; connections_ must not change before
  // dispatch, so on_time must not run in between.
  collected_from_ = fds.size();
  collected_listener_ = static_cast<bool>(listener_);
  if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
  for (auto& connection : connections_) {
    const auto now = Clock::now();
    // Asks for POLLOUT only once the front chunk is due. Asking earlier would make poll return at
    // once, over and over, while a delayed chunk waits.
    const bool writable = !connection->output.empty() && connection->output.front().due <= now;
    fds.push_back({connection->socket.get(), static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0});
  }
}

void ConsoleServer::dispatch(const std::vector<pollfd>& fds) {
  std::size_t i = collected_from_;
  bool accept = false;
  if (collected_listener_ && i < fds.size()) accept = fds[i++].revents & POLLIN;
  // The inner min keeps the unsigned subtraction from wrapping when the vector is shorter than
  // expected: size 3 with i at 5 gives 0, not a huge count.
  const std::size_t count = std::min(connections_.size(), fds.size() - std::min(fds.size(), i));
  for (std::size_t k = 0; k < count; ++k, ++i) {
    Connection& connection = *connections_[k];
    // A command on an earlier connection may have restarted the console and closed this one in the
    // same pass.
    if (connection.closed) continue;
    if (fds[i].revents & POLLOUT) flush(connection, Clock::now());
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(connection);
  }
  // Erasing waits until after the loop, since removing an entry earlier would shift the pairing of
  // connections with poll results.
  std::erase_if(connections_, [](const auto& c) { return c->closed; });
  // Accepts last because a new connection has no entry in fds. The listener is tested again, as a
  // restart during the loop may have dropped it.
  if (accept && listener_) accept_one();
}

// The earliest of the planned relisten and each connection's front chunk; none when nothing is
// waiting on time.
std::optional<ConsoleServer::Clock::time_point> ConsoleServer::next_due() const {
  std::optional<Clock::time_point> due = relisten_at_;
  for (const auto& connection : connections_) {
    if (connection->output.empty()) continue;
    const auto at = connection->output.front().due;
    if (!due || at < *due) due = at;
  }
  return due;
}

void ConsoleServer::relisten(Clock::time_point now) {
  auto listener = listen_on(port_);
  if (listener.ok()) {
    listener_ = std::move(*listener);
    relisten_at_.reset();
    device_.log({{"type", "console"}, {"port", port_}, {"event", "listening"}});
  } else {
    // The port may still be taken; the next attempt comes 20 ms later through on_time.
    relisten_at_ = now + std::chrono::milliseconds(20);
  }
}

void ConsoleServer::on_time(Clock::time_point now) {
  if (relisten_at_ && *relisten_at_ <= now) relisten(now);
  for (auto& connection : connections_) flush(*connection, now);
  std::erase_if(connections_, [](const auto& c) { return c->closed; });
}

void ConsoleServer::accept_one() {
  fd::UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket) return;
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  const ConsoleFaults faults = device_.faults();
  // The token is asked for at each connect, so a change applies to the next client without a
  // restart.
  const bool auth = !faults.no_auth && !device_.token().empty();
  connection->authenticated = !auth;
  device_.log({{"type", "console"}, {"port", port_}, {"event", "connected"}, {"authRequired", auth}});
  if (!faults.silent_banner) {
    reply(*connection, auth ? "Android Console: Authentication required\r\n"
                              "Android Console: type 'auth <auth_token>' to authenticate\r\n"
                              "Android Console: you can find your <auth_token> in \r\n'" +
                                  device_.token_path + "'\r\nOK\r\n"
                            : std::string("Android Console: type 'help' for a list of commands\r\nOK\r\n"),
          faults);
  }
  // A failed send of the banner may already have marked it closed; it is added all the same and
  // goes at the next erase.
  connections_.push_back(std::move(connection));
}

void ConsoleServer::read_from(Connection& connection) {
  char buffer[4096];
  // One read per call; if more than 4096 bytes wait, poll reports the socket again.
  ssize_t n = ::recv(connection.socket.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    connection.closed = true;
    return;
  }
  connection.input.append(buffer, static_cast<std::size_t>(n));
  // One read may bring several lines, or just part of one, which stays in input. Once a command
  // closes the connection, the lines after it are dropped.
  for (std::size_t end; !connection.closed && (end = connection.input.find('\n')) != std::string::npos;) {
    std::string line = connection.input.substr(0, end);
    connection.input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    command(connection, line);
  }
  if (connection.input.size() > kMaxLine) connection.closed = true;
}

void ConsoleServer::command(Connection& connection, const std::string& raw) {
  const auto first = raw.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  const std::string line = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
  const ConsoleFaults faults = device_.faults();
  const std::vector<std::string> w = words(line);
  const std::string& verb = w.front();
  // The full line is logged except for auth, where it would put the token in the log.
  nlohmann::ordered_json event{{"type", "console"}, {"port", port_}, {"command", verb == "auth" ? "auth" : line}};
  // These verbs work before authentication and are exempt from the indented_ko fault.
  const bool session = verb == "auth" || verb == "help" || verb == "h" || verb == "?" || verb == "ping" ||
                       verb == "quit" || verb == "exit";
  const bool silent = faults.silent_all || std::any_of(faults.silent_prefixes.begin(), faults.silent_prefixes.end(),
                                                       [&](const std::string& p) { return line.starts_with(p); });
  // Handled ahead of the silent check, so a client can leave even while the console is silent.
  if (verb == "quit" || verb == "exit") {
    event["reply"] = "closed";
    device_.log(event);
    connection.close_after_output = true;
    // With nothing queued no later send would trigger the close, so it happens here; otherwise
    // flush closes after the last chunk.
    if (connection.output.empty()) connection.closed = true;
    return;
  }
  if (silent) {
    event["reply"] = "silent";
    device_.log(event);
    return;
  }
  std::string answer;
  bool kill = false;
  if (!connection.authenticated && !session) {
    answer = "KO: unknown command, try 'help'\r\n";
  } else if (faults.indented_ko && !session) {
    answer = "  KO: " + *faults.indented_ko + "\r\n";
  } else if (verb == "auth") {
    const std::string token = device_.token();
    if (w.size() < 2) {
      answer = "KO: missing authentication token\r\n";
    } else if (token.empty() || w[1] == token) {
      connection.authenticated = true;
      answer = "Android Console: type 'help' for a list of commands\r\nOK\r\n";
    } else {
      answer = "KO: authentication token does not match ~/.emulator_console_auth_token\r\n";
    }
    event["authenticated"] = connection.authenticated;
  } else if (verb == "help" || verb == "h" || verb == "?") {
    answer = kHelp;
  } else if (verb == "ping") {
    answer = "I am alive!\r\nOK\r\n";
  } else if (verb == "avd" && w.size() == 2 && w[1] == "name") {
    answer = device_.avd_name + "\r\nOK\r\n";
  } else if (verb == "avd" && w.size() == 2 && w[1] == "status") {
    answer = "virtual device is running\r\nOK\r\n";
  } else if (verb == "event" && w.size() >= 2 && w[1] == "mouse") {
    std::optional<long> x, y, z, b;
    // All four numbers are required, but z isn't passed on: "event mouse 10 20 0 1" calls
    // mouse(10, 20, 1).
    if (w.size() == 6) x = integer(w[2]), y = integer(w[3]), z = integer(w[4]), b = integer(w[5]);
    if (x && y && z && b) {
      device_.mouse(*x, *y, *b);
      answer = "OK\r\n";
    } else {
      answer = "KO: usage: event mouse <x> <y> <z> <buttons>\r\n";
    }
  } else if (verb == "event" && w.size() >= 3 && w[1] == "text") {
    // Cuts the raw line instead of joining the words, so inner spaces survive: "event text a  b"
    // types "a  b". The 5 skips "text" and one space.
    device_.type_text(line.substr(line.find("text") + 5));
    answer = "OK\r\n";
  } else if (verb == "event" && w.size() >= 2 && w[1] == "send") {
    // Acknowledged without acting on the device.
    answer = "OK\r\n";
  } else if (verb == "rotate" && w.size() == 1) {
    device_.rotate();
    answer = "OK\r\n";
  } else if (verb == "kill" && w.size() == 1) {
    answer = "OK: killing emulator, bye bye\r\n";
    kill = true;
  } else {
    answer = "KO: unknown command, try 'help'\r\n";
  }
  event["reply"] = last_line(answer);
  device_.log(event);
  reply(connection, std::move(answer), faults);
  if (kill) {
    connection.close_after_output = connection.kill_after_output = true;
    // The flush inside reply ran before these flags were set, so this second one closes the
    // connection and calls kill if the answer is out. A delayed chunk postpones both until it is
    // sent.
    flush(connection, Clock::now());
    return;
  }
  // With drop_after at 3, the third answered command on a connection triggers the restart, which
  // ends the other clients' connections too. What is due goes out first; a chunk still delayed is
  // lost.
  if (faults.drop_after > 0 && ++connection.answered >= faults.drop_after) {
    flush(connection, Clock::now());
    device_.log({{"type", "console"}, {"port", port_}, {"event", "dropped"}, {"after", connection.answered}});
    restart(faults.restart_delay);
  }
}

void ConsoleServer::reply(Connection& connection, std::string text, const ConsoleFaults& faults) {
  if (faults.invalid_utf8) {
    // Searching from size - 3 skips the final line end, so the bad bytes form a line of their own
    // before the last one, and the reply still ends in its OK or KO.
    const auto last = text.rfind('\n', text.size() >= 3 ? text.size() - 3 : 0);
    text.insert(last == std::string::npos ? 0 : last + 1, "\xff\xfe\xc3\r\n");
  }
  const auto now = Clock::now();
  // Never earlier than the last queued chunk; otherwise a reply could overtake the delayed half of
  // the one before it.
  const auto at = connection.output.empty() ? now : std::max(now, connection.output.back().due);
  if (faults.split_replies && text.size() > 2) {
    // The cut falls inside the last line: "O" … "K\r\n".
    const auto last_start = text.rfind('\n', text.size() - 3);
    const std::size_t start = last_start == std::string::npos ? 0 : last_start + 1;
    // For "OK\r\n" start is 0 and (4 - 2 - 0) / 2 is 1, so "O" goes out now and "K\r\n" after the
    // delay. The max keeps at least one byte of the last line in the first part.
    const std::size_t cut = start + std::max<std::size_t>(1, (text.size() - 2 - start) / 2);
    connection.output.push_back({at, text.substr(0, cut)});
    connection.output.push_back({at + faults.split_delay, text.substr(cut)});
  } else {
    connection.output.push_back({at, std::move(text)});
  }
  flush(connection, now);
}

void ConsoleServer::flush(Connection& connection, Clock::time_point now) {
  while (!connection.closed && !connection.output.empty() && connection.output.front().due <= now) {
    auto& chunk = connection.output.front();
    // MSG_NOSIGNAL turns a write to a vanished client into an error; without it SIGPIPE could end
    // the process.
    ssize_t n = ::send(connection.socket.get(), chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      connection.closed = true;
      return;
    }
    // A send may take just part of the chunk; the rest stays at the front and goes out once the
    // socket is writable.
    chunk.bytes.erase(0, static_cast<std::size_t>(n));
    if (chunk.bytes.empty()) connection.output.pop_front();
  }
  if (connection.output.empty() && connection.close_after_output) {
    connection.closed = true;
    // The socket closes before kill is called, so the client has its answer and the end of the
    // connection before the device acts.
    connection.socket.reset();
    if (connection.kill_after_output && device_.kill) device_.kill();
  }
}

void ConsoleServer::restart(std::chrono::milliseconds delay) {
  // The listener goes (and, without a delay, comes back) before the connections close: a
  // client that reconnects once it sees its connection end never lands in the old listener's
  // queue, which closing it would reset.
  listener_.reset();
  relisten_at_ = Clock::now() + delay;
  // If binding fails even without a delay, relisten falls back to its timed retry.
  if (delay.count() == 0) relisten(*relisten_at_);
  for (auto& connection : connections_) {
    // Marked, not erased: command and its callers still hold a reference to one of these
    // connections.
    connection->closed = true;
    connection->socket.reset();
  }
}

}  // namespace kelmora::platform::devicehost::android
