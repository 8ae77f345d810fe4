#include "transport/client_thread.hpp"

#include <exception>
#include <string_view>
#include <thread>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include "logging/logging.hpp"

namespace kelmora::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "kelmora::transport::client";

class ClientThread {
 public:
  static ClientThread& get() {
    // Process-wide, joined at static destruction, after the service: it may outlive it because
    // a pending operation holds its connection by shared pointer and its continuation by value,
    // and the continuations capture what they use by value (a responder, which any thread may call).
    static ClientThread thread;
    return thread;
  }
  asio::io_context& io() { return io_; }

  ~ClientThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  ClientThread() : work_(asio::make_work_guard(io_)), thread_([this] { run(); }) {}

  void run() {
    pthread_setname_np(pthread_self(), "kelmora-client");
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        logging::warn(kLogTarget, "A client continuation failed: {}", e.what());
      }
    }
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

asio::io_context& client_io() { return ClientThread::get().io(); }

}  // namespace kelmora::transport
