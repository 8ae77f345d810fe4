// The emulator console client against a small console server on 127.0.0.1: banners with and
// without authentication, the token file, OK/KO replies, replies in pieces, silence, and a
// console that drops the connection or goes away.
#include "android/console.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd/unique_fd.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;

// Both banners finish with an OK line, the same mark that finishes a reply. The tests expect an
// `auth` line after this banner and none after kOpenBanner.
constexpr std::string_view kAuthBanner =
    "Android Console: Authentication required\r\n"
    "Android Console: type 'auth <auth_token>' to authenticate\r\n"
    "Android Console: you can find your <auth_token> in\r\n"
    "'/home/.emulator_console_auth_token'\r\n"
    "OK\r\n";
constexpr std::string_view kOpenBanner = "Android Console: type 'help' for a list of commands\r\nOK\r\n";

// The server's side of one accepted connection.
class Peer {
 public:
  // Borrows both arguments: it never closes the descriptor, and `stop` is the server's own flag.
  // serve() therefore declares the accepted descriptor before the Peer, so that it outlives it.
  Peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE, which would
  // end the test process. The result is dropped because the next read_line() notices the close.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  //! The next line without its line feed; none when the client closed or the server stops.
  std::optional<std::string> read_line() {
    // Buffered lines are handed out before the socket is polled, so two lines that came in one
    // chunk are returned by two calls.
    while (!stop_) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        // Drops the line feed too and keeps what follows it: of "avd name\nquit" the first call
        // returns "avd name" and "quit" stays for the next.
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd item{fd_, POLLIN, 0};
      // The short wait lets the loop look at stop_ about every 20 ms. A blocking recv would hold
      // up the join in ~FakeConsole, since the fixture's client_ outlives the server and may still
      // be connected.
      const int ready = ::poll(&item, 1, 20);
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;
      char chunk[256];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Either way an
      // unfinished line in buffer_ is given up.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }
  //! Closes at once with a reset, as a console process that ends does.
  void reset() {
    // Linger on with zero seconds makes close send a reset instead of an orderly end. This only
    // sets the option; the close itself comes when `accepted` in serve() goes out of scope.
    linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
  // Bytes received beyond the last line handed out; recv does not keep to line limits.
  std::string buffer_;
};

// A console on an ephemeral loopback port that serves one session per accepted connection, in
// order, and records every line it received as "<connection>:<line>".
class FakeConsole {
 public:
  using Session = std::function<void(Peer&, FakeConsole&)>;

  // The socket is listening before the constructor returns, so a test can connect at once: the
  // kernel queues the connection until serve() accepts it.
  explicit FakeConsole(std::vector<Session> sessions) : sessions_(std::move(sessions)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so bind picks a free one, and getsockname writes it back into
    // `address`. A failure is recorded but does not stop the constructor.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
    // Started last, when port_ has its final value; that is why port() needs no lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeConsole() {
    // The flag must be set before the join, because serve() and read_line() leave their loops on
    // it. A std::thread destroyed while still joinable would terminate the process.
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Called by sessions on the server's thread while the test may be reading lines() on its own.
  void record(int connection, const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(connection) + ":" + line);
  }
  // Returns a copy made under the lock, so a matcher never looks at a vector that is still
  // growing.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int connections() const { return accepted_; }
  //! Stops listening: later connects are refused.
  void close_listener() {
    // When the sessions are used up serve() ends, but the socket goes on listening and connects
    // would still succeed. Only closing it makes them refused. The test calls this after its sole
    // session was accepted, when serve() no longer polls the listener.
    std::lock_guard lock(mutex_);
    listener_.reset();
  }

 private:
  void serve() {
    // `next` moves on only when a connection is accepted, so a poll that times out tries again for
    // the same session.
    for (std::size_t next = 0; next < sessions_.size() && !stop_;) {
      int listener;
      {
        // Held just for reading the descriptor, so that close_listener() does not have to wait for
        // the poll.
        std::lock_guard lock(mutex_);
        listener = listener_.get();
      }
      if (listener < 0) return;
      pollfd item{listener, POLLIN, 0};
      if (::poll(&item, 1, 20) <= 0) continue;
      // Lives until the end of this turn, after the session has returned; its close ends the
      // connection, with a reset if the session called reset().
      fd::UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) continue;
      // Counted before the session starts, so connections() read inside a session is that
      // connection's own number, beginning with 1.
      ++accepted_;
      Peer peer(accepted.get(), stop_);
      // Runs on this thread, so a second connection gets no banner until the first session
      // returns. A client that retries has to close its old connection first.
      sessions_[next++](peer, *this);
    }
  }

  std::vector<Session> sessions_;
  fd::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Guards lines_ and listener_; mutable so that the const lines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A console session: `banner`, then for each line the reply `answer` gives (none: silence),
// until the client closes or `commands` lines were answered (then the connection is reset).
FakeConsole::Session console(std::string banner, std::function<std::optional<std::string>(const std::string&)> answer,
                             int commands = -1) {
  // Captures by value, since the session runs on the server's thread after console() has returned.
  return [=](Peer& peer, FakeConsole& server) {
    const int connection = server.connections();
    peer.send(banner);
    // A negative count never ends the loop. With 1, one line is answered and the connection is
    // then reset; an `auth` line counts like any other.
    for (int answered = 0; commands < 0 || answered < commands; ++answered) {
      auto line = peer.read_line();
      // The client closed or the server is stopping, so the connection ends without a reset.
      if (!line) return;
      // Recorded before the reply goes out, so a command whose run() got its reply is already in
      // lines().
      server.record(connection, *line);
      if (auto reply = answer(*line)) peer.send(*reply);
    }
    peer.reset();
  };
}

std::optional<std::string> ok_to_all(const std::string&) { return std::string("OK\r\n"); }

class ConsoleClientTest : public ::testing::Test {
 protected:
  // Points HOME at the temporary directory, where the client looks for the token file. settings_
  // is built from home_, so home_ has to be declared first.
  ConsoleClientTest() : settings_({{"HOME", home_.path().string()}}) {}
  void write_token(const std::string& contents) { home_.write(".emulator_console_auth_token", contents); }
  std::string token_path() const { return (home_.path() / ".emulator_console_auth_token").string(); }

  kelmora::testing::TempDir home_;
  kelmora::testing::ScopedSettings settings_;
  // The pauses of 50 ms in the split replies must stay well below this limit, and
  // SilentConsoleTimesOut waits it out on each read.
  ConsoleClient client_{std::chrono::milliseconds(300)};
};

TEST_F(ConsoleClientTest, AuthenticatesOnceWithTheTokenFileThenReusesTheConnection) {
  // The blanks and the line feed around the token must not be sent: the server sees "auth
  // f00dcafe".
  write_token("  f00dcafe\n");
  FakeConsole server({console(std::string(kAuthBanner), ok_to_all)});
  EXPECT_THAT(client_.run(server.port(), "event mouse 10 20 0 1"), IsOk());
  EXPECT_THAT(client_.run(server.port(), "event mouse 10 20 0 0"), IsOk());
  EXPECT_TRUE(client_.connected(server.port()));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_THAT(server.lines(), ElementsAre("1:auth f00dcafe", "1:event mouse 10 20 0 1", "1:event mouse 10 20 0 0"));
}

TEST_F(ConsoleClientTest, BannerWithoutAuthenticationSendsNoToken) {
  // No token file exists here, so success also shows that the client does not require one.
  FakeConsole server({console(std::string(kOpenBanner), ok_to_all)});
  EXPECT_THAT(client_.run(server.port(), "avd name"), IsOk());
  EXPECT_THAT(server.lines(), ElementsAre("1:avd name"));
}

TEST_F(ConsoleClientTest, MissingTokenFileFailsWithoutRetryAndNothingIsCached) {
  // The second session is for the second run() below; it must still be unused after the first
  // failure.
  FakeConsole server({console(std::string(kAuthBanner), ok_to_all), console(std::string(kAuthBanner), ok_to_all)});
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 1"),
              HasError(AppError::Kind::Native, "Unable to read Android emulator console auth token at " + token_path() +
                                                   ": No such file or directory (os error 2)"));
  EXPECT_FALSE(client_.connected(server.port()));
  EXPECT_EQ(server.connections(), 1);
  // The next command connects afresh and reads the token that is there now.
  write_token("t");
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 1"), IsOk());
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ConsoleClientTest, RefusedTokenNamesOnlyTheAuthCommand) {
  write_token("secret-token");
  FakeConsole server({console(std::string(kAuthBanner), [](const std::string&) {
    return std::optional<std::string>("KO: authentication token does not match ~/.emulator_console_auth_token\r\n");
  })});
  auto sent = client_.run(server.port(), "event mouse 1 1 0 1");
  EXPECT_THAT(sent, HasError(AppError::Kind::Native,
                             "Android emulator console rejected `auth`: KO: authentication token does not match "
                             "~/.emulator_console_auth_token"));
  // The token is a secret, so the message may name the command but not its argument.
  EXPECT_THAT(sent.error().message(), ::testing::Not(HasSubstr("secret-token")));
  EXPECT_EQ(server.connections(), 1);  // a failed set-up is not retried
}

TEST_F(ConsoleClientTest, IndentedKoRejectsTheCommandAfterOneRetry) {
  auto unknown = [](const std::string&) { return std::optional<std::string>("  KO: unknown command, try 'help'\r\n"); };
  // One session for the first attempt and one for the retry, each on its own connection.
  FakeConsole server({console(std::string(kOpenBanner), unknown), console(std::string(kOpenBanner), unknown)});
  EXPECT_THAT(client_.run(server.port(), "bogus"),
              HasError(AppError::Kind::Native, "Android emulator console rejected `bogus`: KO: unknown command, try 'help'"));
  EXPECT_THAT(server.lines(), ElementsAre("1:bogus", "2:bogus"));
  EXPECT_FALSE(client_.connected(server.port()));
}

TEST_F(ConsoleClientTest, RepliesInPiecesAreReadToTheirCompletingLine) {
  write_token("t");
  auto split = [](Peer& peer, FakeConsole& server) {
    // The banner's OK line and the reply's OK line each arrive in two pieces; the pause lets the
    // client read the first piece on its own.
    peer.send(std::string(kAuthBanner.substr(0, kAuthBanner.size() - 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.send("K\r\n");
    // Also answers the `auth` line in pieces, so set-up and commands both go through the split
    // reply.
    while (auto line = peer.read_line()) {
      server.record(1, *line);
      peer.send("O");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peer.send("K\r\n");
    }
  };
  FakeConsole server({split});
  EXPECT_THAT(client_.run(server.port(), "event mouse 5 5 0 1"), IsOk());
  EXPECT_THAT(client_.run(server.port(), "event mouse 5 5 0 0"), IsOk());
  EXPECT_THAT(server.lines(), ElementsAre("1:auth t", "1:event mouse 5 5 0 1", "1:event mouse 5 5 0 0"));
}

TEST_F(ConsoleClientTest, BytesThatAreNotUtf8AreReplacedAndTheReplyStillJudged) {
  auto answer = [](const std::string& line) {
    return std::optional<std::string>(line == "good" ? "caf\xff\r\nOK\r\n" : "KO: bad \xff byte\r\n");
  };
  // "good" and the first "bad" use connection 1; the retry of "bad" needs the second session.
  FakeConsole server({console(std::string(kOpenBanner), answer), console(std::string(kOpenBanner), answer)});
  EXPECT_THAT(client_.run(server.port(), "good"), IsOk());
  // The three bytes are U+FFFD in UTF-8, which stands in for the single invalid byte 0xff.
  EXPECT_THAT(client_.run(server.port(), "bad"),
              HasError(AppError::Kind::Native, "Android emulator console rejected `bad`: KO: bad \xEF\xBF\xBD byte"));
}

TEST_F(ConsoleClientTest, SilentConsoleTimesOut) {
  auto silent = [](const std::string&) { return std::optional<std::string>(); };
  // The first two sessions take the command and its retry; the third, with an empty banner, is for
  // the second run().
  FakeConsole server({console(std::string(kOpenBanner), silent), console(std::string(kOpenBanner), silent),
                      console("", silent)});
  // A receive timeout on a Linux socket is reported as EAGAIN, number 11.
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 1"),
              HasError(AppError::Kind::Native, "Android emulator console read failed: Resource temporarily unavailable (os error 11)"));
  EXPECT_THAT(server.lines(), ElementsAre("1:event mouse 1 1 0 1", "2:event mouse 1 1 0 1"));
  // A console that never sends its banner: the set-up fails, once.
  EXPECT_THAT(client_.run(server.port(), "avd name"), HasError(AppError::Kind::Native, HasSubstr("console read failed")));
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(ConsoleClientTest, RestartedConsoleIsReachedAgainThroughTheRetry) {
  // SIGPIPE at its default: a write to the dropped connection must not raise it.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  FakeConsole server({console(std::string(kOpenBanner), ok_to_all, 1), console(std::string(kOpenBanner), ok_to_all)});
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 1"), IsOk());
  // The first connection is reset after one command: the next fails on it and goes out on a new one.
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 0"), IsOk());
  // The second command shows up on connection 2 only, so it was carried out once in spite of the
  // retry.
  EXPECT_THAT(server.lines(), ElementsAre("1:event mouse 1 1 0 1", "2:event mouse 1 1 0 0"));
  EXPECT_TRUE(client_.connected(server.port()));
  ::signal(SIGPIPE, previous);
}

TEST_F(ConsoleClientTest, StoppedConsoleFailsOnTheRetryConnectAndLeavesNothingCached) {
  FakeConsole server({console(std::string(kOpenBanner), ok_to_all, 1)});
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 1"), IsOk());
  server.close_listener();
  // Error 111 is ECONNREFUSED on Linux. The message comes from the retry's connect, not from the
  // failure on the reset connection.
  EXPECT_THAT(client_.run(server.port(), "event mouse 1 1 0 0"),
              HasError(AppError::Kind::Native, "Unable to connect to Android emulator console on port " +
                                                   std::to_string(server.port()) + ": Connection refused (os error 111)"));
  EXPECT_FALSE(client_.connected(server.port()));
}

TEST(ConsoleReply, CompleteAtAnOkOrKoLine) {
  // Only whole lines count, after trimming: "OKAY" and "a KO" do not complete a reply. The line
  // feed is not needed, so "OK" alone does.
  struct Case {
    std::string_view reply;
    bool complete;
  } cases[] = {
      {"OK\r\n", true},        {"O", false},          {"OK", true},         {"text\r\n  OK  \r\n", true},
      {"  KO: nope\r\n", true}, {"KO", true},          {"OKAY\r\n", false},  {"a KO\r\n", false},
      {"Android Console\r\n", false},                  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(console_reply_complete(c.reply), c.complete) << c.reply;
}

}  // namespace
}  // namespace kelmora::android
