// The Unix stream to the daemon against real sockets: connect failures and time-outs, the timed
// frame read that keeps a partial frame across waits, wake-ups, the end of the stream, and a
// blocked write that the cancel descriptor interrupts.
#include "webkit/unix_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::webkit {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;

// At most 107 bytes of the path are copied into the zeroed 108-byte array, so the last byte stays
// NUL. A longer path would be cut without an error, which is why the 200-character case goes
// straight to UnixStream::connect and not through here.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// bind creates the socket file, so nothing may exist at the path yet. The caller owns the returned
// descriptor, and connects succeed only while it stays open.
fd::UniqueFd listen_at(const std::string& path, int backlog) {
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = address_of(path);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(socket.get(), backlog), 0);
  return socket;
}

// send may take only part of the bytes, so the loop moves the span forward by what was taken.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the whole test program. An empty span sends nothing, which the empty end-of-stream case relies
// on.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The request comes in by value because its argument is moved into the encoder. The result is
// dereferenced unchecked, so use this only for requests that are known to encode.
Bytes request_frame(RpcRequest request) { return *encode_rpc_frame(request.selector, std::move(request.argument)); }

class Peer {
 public:
  //! A connected stream (through a listening socket in a temporary directory) and the peer's end.
  Peer() {
    const std::string path = (dir_.path() / "d.sock").string();
    listener_ = listen_at(path, 4);
    // The kernel completes this connect as soon as the connection is queued on the listener. That
    // lets one thread connect first and accept afterwards without blocking itself.
    auto stream = UnixStream::connect(path, 1s);
    EXPECT_THAT(stream, IsOk());
    stream_ = std::move(*stream);
    peer_ = fd::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(peer_);
  }
  UnixStream& stream() { return *stream_; }
  int peer() const { return peer_.get(); }
  void close_peer() { peer_.reset(); }

 private:
  // Members are destroyed from the last to the first, so the sockets close before the temporary
  // directory with the socket file is removed.
  kelmora::testing::TempDir dir_;
  fd::UniqueFd listener_;
  std::unique_ptr<UnixStream> stream_;
  fd::UniqueFd peer_;
};

TEST(UnixStreamTest, ConnectFailuresNameThePathAndTheSystemError) {
  kelmora::testing::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  EXPECT_THAT(UnixStream::connect(missing, 1s),
              HasError(AppError::Kind::Native, "Unable to connect to simulator webinspectord at " + missing +
                                                   ": No such file or directory (os error 2)"));
  const std::string plain = dir.write("file.sock", "not a socket").string();
  EXPECT_THAT(UnixStream::connect(plain, 1s),
              HasError(AppError::Kind::Native, "Unable to connect to simulator webinspectord at " + plain +
                                                   ": Connection refused (os error 111)"));
  // A Unix socket address has room for 108 bytes of path on Linux, so 200 characters cannot fit.
  // The expected message still quotes the whole path, not a shortened one.
  const std::string long_path(200, 'x');
  EXPECT_THAT(UnixStream::connect(long_path, 1s),
              HasError(AppError::Kind::Native, "Unable to connect to simulator webinspectord at " + long_path +
                                                   ": File name too long (os error 36)"));
}

TEST(UnixStreamTest, ConnectTimesOutWhileTheListenerIsFull) {
  kelmora::testing::TempDir dir;
  const std::string path = (dir.path() / "full.sock").string();
  // The zero backlog keeps the accept queue tiny, so it is full after very few connects.
  const auto listener = listen_at(path, 0);
  // Fill the backlog with connections nobody accepts.
  std::vector<fd::UniqueFd> queued;
  const auto address = address_of(path);
  while (true) {
    // Non-blocking, so a full queue shows up as EAGAIN; a blocking connect would hang the test
    // here.
    fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(std::move(socket));
    // Ends the loop if the queue does not fill as expected.
    ASSERT_LT(queued.size(), 64u);
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(UnixStream::connect(path, 150ms),
              HasError(AppError::Kind::Native, "Timed out connecting to simulator webinspectord."));
  // Only the lower bound is checked: the connect must not give up early, while a slow machine
  // cannot make the test fail.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);

  // A readable cancel descriptor gives up at once.
  fd::UniqueFd cancel(::eventfd(1, EFD_CLOEXEC));
  // The event counter starts at 1, so the descriptor is readable before the wait begins. The error
  // text is the same as for a real time-out, so a caller cannot tell the two apart from it.
  EXPECT_THAT(UnixStream::connect(path, 60s, cancel.get()),
              HasError(AppError::Kind::Native, "Timed out connecting to simulator webinspectord."));
}

TEST(UnixStreamTest, TimedReadKeepsPartialFramesAcrossWaits) {
  Peer peer;
  FrameDecoder decoder;
  const Bytes first = request_frame(report_identifier_request("conn-1"));
  const Bytes second = request_frame(forward_get_listing_request("conn-1", "PID:7"));
  // The slices below cut the first frame at offsets 2 and 10, so it has to be longer than that.
  ASSERT_GT(first.size(), 10u);

  // Nothing at all, then two header bytes, then the rest of the header and part of the body:
  // each wait runs out and keeps what it took.
  EXPECT_EQ(read_packet_within(peer.stream(), decoder, 20ms), std::nullopt);
  write_all(peer.peer(), std::span(first).first(2));
  EXPECT_EQ(read_packet_within(peer.stream(), decoder, 50ms), std::nullopt);
  EXPECT_EQ(decoder.buffered(), 2u);
  // Bytes 2 to 9: the last two of the four length bytes and six bytes of the body. With the two
  // already held the decoder has 10, since buffered() counts header bytes as well.
  write_all(peer.peer(), std::span(first).subspan(2, 8));
  EXPECT_EQ(read_packet_within(peer.stream(), decoder, 50ms), std::nullopt);
  EXPECT_EQ(decoder.buffered(), 10u);

  // The end of the first frame arrives with the start of the second.
  Bytes rest(first.begin() + 10, first.end());
  rest.insert(rest.end(), second.begin(), second.begin() + 3);
  write_all(peer.peer(), rest);
  // The outer optional is empty when the wait ran out or was woken; otherwise it holds a result,
  // which is either a body or an error. Hence the two dereferences further down.
  auto got = read_packet_within(peer.stream(), decoder, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_THAT(*got, IsOk());
  auto message = parse_rpc_message(**got);
  ASSERT_THAT(message, IsOk());
  EXPECT_EQ(message->selector, "_rpc_reportIdentifier:");
  // The three bytes of the second frame came in with the end of the first and must stay in the
  // decoder. Losing them would make the next read take its length from the wrong place.
  EXPECT_EQ(decoder.buffered(), 3u);

  write_all(peer.peer(), std::span(second).subspan(3));
  got = read_packet_within(peer.stream(), decoder, 5s);
  ASSERT_TRUE(got.has_value());
  message = parse_rpc_message(**got);
  ASSERT_THAT(message, IsOk());
  EXPECT_EQ(message->selector, "_rpc_forwardGetListing:");
  EXPECT_EQ(string_value(message->argument.get(), "WIRApplicationIdentifierKey"), "PID:7");
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(UnixStreamTest, WakeAndCancelDescriptorsEndWaitsWithoutLosingBytes) {
  Peer peer;
  FrameDecoder decoder;
  const Bytes frame = request_frame(get_connected_applications_request("c"));
  write_all(peer.peer(), std::span(frame).first(5));
  fd::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    std::uint64_t one = 1;
    (void)::write(wake.get(), &one, sizeof one);
  });
  // Woken long before the wait's own limit, with the five bytes kept.
  EXPECT_EQ(read_packet_within(peer.stream(), decoder, 60s, wake.get()), std::nullopt);
  waker.join();
  EXPECT_EQ(decoder.buffered(), 5u);
  // Nothing has read the eventfd, so its counter is still 1 and even a zero wait reports Woken
  // again. The waiting code does not consume the wake-up.
  EXPECT_EQ(peer.stream().wait_readable(0ms, wake.get()), UnixStream::Wait::Woken);

  // A readable cancel descriptor wins over waiting bytes, which stay on the socket; a read with
  // bytes at hand still gets them, and only the wait after it is refused.
  write_all(peer.peer(), std::span(frame).subspan(5));
  fd::UniqueFd cancel(::eventfd(1, EFD_CLOEXEC));
  peer.stream().set_cancel_fd(cancel.get());
  EXPECT_EQ(read_packet_within(peer.stream(), decoder, 60s), std::nullopt);
  EXPECT_EQ(decoder.buffered(), 5u);
  std::array<std::uint8_t, 4096> buffer{};
  auto read = peer.stream().read_some(buffer);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, frame.size() - 5);
  // The socket is empty now, so this read would have to wait, and the readable cancel descriptor
  // turns that into an error.
  read = peer.stream().read_some(buffer);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kStreamCancelledText);
}

TEST(UnixStreamTest, EndOfStreamAndOversizedLengths) {
  struct Case {
    Bytes sent;
    bool then_closed;
    AppError error;
  };
  // The cases are half a length, a length of 9 with two body bytes, a close on a frame boundary,
  // and a length of 0x04000001, which is one above the limit. The last one leaves the peer open,
  // so the refusal has to come from the header alone.
  const std::vector<Case> cases = {
      {{0, 0}, true, AppError::native("Unable to read WebKit packet header: early eof")},
      {{0, 0, 0, 9, 1, 2}, true, AppError::native("Unable to read WebKit packet body: early eof")},
      {{}, true, AppError::native("Unable to read WebKit packet header: early eof")},
      {{0x04, 0x00, 0x00, 0x01}, false,
       AppError::bad_request("WebKit packet length 67108865 exceeds maximum 67108864.")},
  };
  for (const auto& c : cases) {
    Peer peer;
    FrameDecoder decoder;
    write_all(peer.peer(), c.sent);
    if (c.then_closed) peer.close_peer();
    auto got = read_packet_within(peer.stream(), decoder, 5s);
    // An empty optional would mean that the wait ran out; a closed stream has to come back as an
    // error instead.
    ASSERT_TRUE(got.has_value()) << c.error.message();
    EXPECT_THAT(*got, HasError(c.error.kind(), c.error.message()));
  }
}

TEST(UnixStreamTest, BlockingReadAndWriteWorkWithTheFramer) {
  Peer peer;
  std::thread reader([&] {
    FrameDecoder decoder;
    // The stream owns and closes the descriptor it is given, so it gets a duplicate and the Peer
    // keeps its own.
    UnixStream other(fd::UniqueFd(::dup(peer.peer())));
    auto body = read_packet(other, decoder);
    ASSERT_THAT(body, IsOk());
    auto message = parse_rpc_message(*body);
    ASSERT_THAT(message, IsOk());
    EXPECT_EQ(message->selector, "_rpc_forwardSocketData:");
    EXPECT_EQ(data_value(message->argument.get(), "WIRSocketDataKey")->size(), 3u << 20);
  });
  // Larger than the socket buffers: the write waits for the reader.
  const Bytes data(3u << 20, 'x');
  EXPECT_THAT(send_forward_socket_data(peer.stream(), "c", "PID:1", "s", data, 1), IsOk());
  reader.join();
}

TEST(UnixStreamTest, CancelDescriptorInterruptsABlockedWrite) {
  Peer peer;  // nobody reads the peer's end
  fd::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  peer.stream().set_cancel_fd(cancel.get());
  // The future is declared after the peer and the cancel descriptor, so it is destroyed first. Its
  // destructor waits for the task, which uses both by reference.
  auto sent = std::async(std::launch::async, [&] {
    return send_forward_socket_data(peer.stream(), "c", "PID:1", "s", Bytes(8u << 20, 'y'), 1);
  });
  // Still running after 100 ms shows that the write really is blocked before the cancel is raised.
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
  std::uint64_t one = 1;
  // An eventfd takes exactly eight bytes per write; adding 1 to the zero counter makes it
  // readable.
  ASSERT_EQ(::write(cancel.get(), &one, sizeof one), 8);
  EXPECT_THAT(sent.get(), HasError(AppError::Kind::Native, "Unable to write WebKit packet: Operation canceled"));
}

}  // namespace
}  // namespace kelmora::webkit
