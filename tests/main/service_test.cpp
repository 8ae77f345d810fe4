// The service's owner in-process: it serves a static file (read on the blocking pool), and once
// stopped and destroyed the process is back at the threads and descriptors it had before, with
// peer connections of the service's WebRTC stack torn down on the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main/service.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_checks.hpp"
#include "transport/webrtc/peer_connection.hpp"

namespace kelmora::main {
namespace {

using namespace std::chrono_literals;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The names of this process's threads, sorted.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One request on its own connection; the whole answer as text.
std::string get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Starts a service on a free loopback port, serves a file, makes and closes peer connections on
// its stack, then stops it.
void run_service_once(const testing::TempDir& root) {
  ServeOptions options;
  options.port = 0;
  options.client_root = root.path().string();
  options.access_token = std::string(64, 'a');
  auto service = Service::create(options);
  ASSERT_TRUE(service.ok()) << service.error().report();
  (*service)->start();
  auto port = (*service)->server().local_address().port;

  auto answer = get(port, "/index.html");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("served from the pool"), std::string::npos) << answer;

  for (int i = 0; i < 5; ++i) {
    transport::webrtc::PeerConnectionConfig config;
    config.stack = (*service)->state().webrtc_stack;
    config.loopback_candidates = true;
    auto peer = transport::webrtc::PeerConnection::create(config);
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    EXPECT_EQ((*peer)->close().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(transport::webrtc::live_peer_connections(), 0u);

  (*service)->request_stop();
  EXPECT_TRUE((*service)->run_until_stopped().ok());
}

TEST(Service, AfterAStopThreadsAndDescriptorsAreBackAtTheirBaseline) {
  testing::TempDir root;
  root.write("index.html", "<p>served from the pool</p>\n");
  // The first run loads GStreamer, whose own threads and caches stay for the process.
  run_service_once(root);
  ASSERT_TRUE(testing::wait_until_no_thread_exits());
  auto threads = thread_names();
  auto fds = entries("/proc/self/fd");
  run_service_once(root);
  // A joined thread can stay listed for a moment: the kernel wakes the joiner before it removes
  // the task. A thread that lives on stays listed past the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       thread_names() != threads && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(thread_names(), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace kelmora::main
