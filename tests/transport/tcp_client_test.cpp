// The TCP client's piecewise reads and deadline writes against a peer socket held by the test.
#include "transport/tcp_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "support/result_matchers.hpp"

namespace kelmora::transport {
namespace {

using namespace std::chrono_literals;
using kelmora::testing::IsOkAndHolds;
using Text = error::Result<std::string, TcpFailure>;

// A listening socket on 127.0.0.1 and the one connection it accepts.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the zeroed address, so the system picks a free one at bind and
    // getsockname below reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Peer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  // The destructor closes both descriptors, so a copy would close them a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::uint16_t port() const { return port_; }

  // Blocks until the client reports its result. The handshake completes through the listen
  // backlog, so waiting for the client before calling accept does not deadlock. It must run before
  // send, close_side or sees_end, since conn_ is -1 until then.
  TcpConnection connect() {
    std::promise<error::Result<TcpConnection, TcpFailure>> connected;
    TcpConnection::connect("127.0.0.1", port_, 2s, [&](auto result) { connected.set_value(std::move(result)); });
    auto result = connected.get_future().get();
    EXPECT_TRUE(result.ok());
    conn_ = ::accept(listener_, nullptr, nullptr);
    return std::move(result).value();
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(conn_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Shuts only the sending direction: the client reads what was already sent and then the end,
  // while the descriptor stays open for the destructor.
  void close_side() { ::shutdown(conn_, SHUT_WR); }
  //! Whether the client's side has closed: the peer's read sees the end within `wait`.
  bool sees_end(std::chrono::milliseconds wait) {
    // Poll reports both data and the end as readable, so the one-byte read tells them apart: 0
    // means the end, 1 means the client sent something.
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) != 1) return false;
    char c;
    return ::read(conn_, &c, 1) == 0;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

// Turns the callback into a blocking call; the callback may capture the local promise by reference
// because get() waits for it to be set.
Text read_some(const TcpConnection& c, std::chrono::milliseconds timeout, std::size_t max) {
  std::promise<Text> read;
  c.read_some(timeout, max, [&](Text r) { read.set_value(std::move(r)); });
  return read.get_future().get();
}

TEST(TcpReadSome, HandsOutPiecesUpToMaxThenTheEnd) {
  Peer peer;
  auto c = peer.connect();
  peer.send("0123456789");
  EXPECT_THAT(read_some(c, 1s, 4), IsOkAndHolds("0123"));
  std::string rest;
  // TCP may deliver the remaining 10 - 4 = 6 bytes in several pieces. An empty piece means the
  // end, so the assertion also keeps this loop from spinning.
  while (rest.size() < 6) {
    auto more = read_some(c, 1s, 100);
    ASSERT_TRUE(more.ok());
    ASSERT_FALSE(more->empty());
    rest += *more;
  }
  EXPECT_EQ(rest, "456789");
  peer.close_side();
  EXPECT_THAT(read_some(c, 1s, 100), IsOkAndHolds(""));
  EXPECT_THAT(read_some(c, 1s, 100), IsOkAndHolds(""));
}

// A read that times out keeps the connection and its socket read: the bytes that arrive later
// reach the next read, of either kind, once and in order.
TEST(TcpReadSome, TimeOutLosesNoBytes) {
  Peer peer;
  auto c = peer.connect();
  auto silent = read_some(c, 50ms, 8);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().kind, TcpFailure::Kind::TimedOut);
  EXPECT_FALSE(peer.sees_end(0ms));

  peer.send("abc\ndef");
  std::promise<error::Result<std::optional<std::string>, TcpFailure>> line;
  // The line comes back without its newline, and "def" behind it must stay available to the
  // read_some that follows.
  c.read_line(1s, 100, [&](auto r) { line.set_value(std::move(r)); });
  EXPECT_THAT(line.get_future().get(), IsOkAndHolds(std::optional<std::string>("abc")));
  EXPECT_THAT(read_some(c, 1s, 100), IsOkAndHolds("def"));
}

TEST(TcpReadSome, DroppingTheLastHandleClosesDuringAnAbandonedRead) {
  Peer peer;
  {
    auto c = peer.connect();
    auto silent = read_some(c, 20ms, 8);
    ASSERT_FALSE(silent.ok());
  }
  EXPECT_TRUE(peer.sees_end(2000ms));
}

TEST(TcpWriteAll, DeadlinePassesWhenThePeerDoesNotRead) {
  Peer peer;
  auto c = peer.connect();
  std::promise<error::Result<void, TcpFailure>> written;
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers are expected to hold while the
  // peer reads nothing.
  c.write_all(std::string(std::size_t{64} << 20, 'x'), 200ms, [&](auto r) { written.set_value(std::move(r)); });
  auto result = written.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, TcpFailure::Kind::TimedOut);

  Peer small;
  auto d = small.connect();
  std::promise<error::Result<void, TcpFailure>> done;
  // These 18 bytes fit in the socket buffers, so the write succeeds although this peer does not
  // read either.
  d.write_all("GET / HTTP/1.1\r\n\r\n", 1s, [&](auto r) { done.set_value(std::move(r)); });
  EXPECT_TRUE(done.get_future().get().ok());
}

}  // namespace
}  // namespace kelmora::transport
