// The overlay's lsof lists the TCP listeners as the host's lsof does, in a network namespace of
// the test's own: none, the loopback and wildcard addresses of both families, a mapped IPv4
// address, a second descriptor of one socket, and a descriptor number lsof shortens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fd/unique_fd.hpp"
#include "process/run.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::platform::tools {
namespace {

//! This thread (and what it starts) in a new network namespace with its loopback up, for the
//! life of the value; `entered` is false where the test may not make one.
class OwnNetwork {
 public:
  OwnNetwork() : saved_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!saved_ || ::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    fd::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    up = control && ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
  }
  ~OwnNetwork() {
    if (entered) (void)::setns(saved_.get(), CLONE_NEWNET);
  }
  bool entered = false, up = false;

 private:
  fd::UniqueFd saved_;
};

fd::UniqueFd listener(int family, const char* address, bool v6_only = false) {
  fd::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (v6_only) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << address << ": " << std::strerror(errno);
  EXPECT_EQ(::listen(s.get(), 4), 0);
  return s;
}

void expect_same_listing(const std::string& what,
                         const std::string& lsof = std::string(KELMORA_TEST_OVERLAY) + "/usr/sbin/lsof") {
  const std::vector<std::string> args = {"-nP", "-iTCP", "-sTCP:LISTEN"};
  auto overlay = process::run(lsof, args);
  auto host = process::run("/usr/bin/lsof", {"-O", "-nP", "-iTCP", "-sTCP:LISTEN"});
  ASSERT_TRUE(overlay.ok() && host.ok()) << what;
  EXPECT_EQ(overlay->status, host->status) << what;
  EXPECT_EQ(overlay->stdout_text, host->stdout_text) << what;
}

TEST(LsofWrapper, ListsTheTcpListenersAsTheHostLsof) {
  OwnNetwork network;
  if (!network.entered) GTEST_SKIP() << "no network namespace of our own here";
  ASSERT_TRUE(network.up);
  expect_same_listing("no listener");

  std::vector<fd::UniqueFd> held;
  held.push_back(listener(AF_INET, "127.0.0.1"));
  held.push_back(listener(AF_INET, "0.0.0.0"));
  held.push_back(listener(AF_INET6, "::1"));
  held.push_back(listener(AF_INET6, "::", true));
  held.push_back(listener(AF_INET6, "::ffff:127.0.0.1"));
  held.emplace_back(::fcntl(held[1].get(), F_DUPFD_CLOEXEC, 123));
  // A connection is no listener.
  fd::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ::getsockname(held[0].get(), reinterpret_cast<sockaddr*>(&to), &length);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  expect_same_listing("listeners");

  held.emplace_back(::fcntl(held[2].get(), F_DUPFD_CLOEXEC, 12345));  // printed "*345"
  ASSERT_TRUE(held.back());
  expect_same_listing("a descriptor past four digits");

  // Called through a link in a directory of its own.
  testing::TempDir dir;
  const auto link = dir.path() / "lsof";
  std::filesystem::create_symlink(std::string(KELMORA_TEST_OVERLAY) + "/usr/sbin/lsof", link);
  expect_same_listing("through a link", link.string());

  // Run by its bare name from its own folder.
  const std::string folder = std::string(KELMORA_TEST_OVERLAY) + "/usr/sbin";
  auto bare = process::run("/bin/bash", {"-c", "cd \"$0\" && exec bash lsof -nP -iTCP -sTCP:LISTEN", folder});
  auto host = process::run("/usr/bin/lsof", {"-O", "-nP", "-iTCP", "-sTCP:LISTEN"});
  ASSERT_TRUE(bare.ok() && host.ok());
  EXPECT_EQ(bare->status, host->status);
  EXPECT_EQ(bare->stdout_text, host->stdout_text);
}

TEST(LsofWrapper, ListsASocketHeldHereAndByAProcessElsewhereForEach) {
  fd::UniqueFd outside(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(outside);
  OwnNetwork network;
  if (!network.entered) GTEST_SKIP() << "no network namespace of our own here";
  ASSERT_TRUE(network.up);
  std::vector<fd::UniqueFd> held;
  held.push_back(listener(AF_INET, "127.0.0.1"));
  held.push_back(listener(AF_INET6, "::1"));
  // A child keeps copies of both and moves to the namespace outside.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const char moved = ::setns(outside.get(), CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &moved, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char moved = 0;
  ASSERT_EQ(::read(ready[0], &moved, 1), 1);
  ::close(ready[0]);
  if (moved == 'y') expect_same_listing("held here and elsewhere");
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(moved, 'y');
}

}  // namespace
}  // namespace kelmora::platform::tools
