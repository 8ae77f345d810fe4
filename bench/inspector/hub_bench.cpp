// The inspector hub on loopback, through a real `kelmora service run`:
//   (a) a hub round trip to a WebSocket agent: POST /api/inspector/request {"Runtime.ping"} to
//       kelmora-simapp's agent connected over /api/inspector/connect;
//   (b) the same to a long-poll agent (kelmora-simapp polling /api/inspector/poll and posting
//       /api/inspector/response);
//   (c) a long-poll wake-up: this program holds the poll, and the time from sending a request to
//       the poll's answer arriving is measured.
// Each on kept-alive connections; prints median and p99 (goal: median <= 1 ms, p99 <= 5 ms).
//
// usage: kelmora-bench-inspector-hub [REQUESTS]   (default 1000; run from the build tree)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/goal.hpp"
#include "process/spawn.hpp"
#include "text/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'b');

//! One kept-alive HTTP/1.1 connection to the service.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(tcp::no_delay(true));
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  //! Sends the request; `read` takes its answer.
  void send(http::verb verb, const std::string& target, const std::string& body = {}) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, host_);
    request.set("x-kelmora-token", kToken);
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    request.keep_alive(true);
    request.prepare_payload();
    http::write(socket_, request);
  }
  http::response<http::string_body> read() {
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }
  http::response<http::string_body> ask(http::verb verb, const std::string& target, const std::string& body = {}) {
    send(verb, target, body);
    return read();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_;
};

//! The children still running; a bench that gives up (std::exit) ends them too.
std::vector<pid_t> running;

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::erase(running, pid);
}

void end_all() {
  while (!running.empty()) end(running.back());
}

struct Child {
  pid_t pid = -1;
  explicit Child(pid_t p) : pid(p) { running.push_back(p); }
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  ~Child() {
    if (pid > 0) end(pid);
  }
};

Child spawn(const std::string& program, const std::vector<std::string>& args,
            std::vector<std::pair<std::string, std::optional<std::string>>> environment, const fs::path& log) {
  auto quiet = [log](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  };
  auto pid = kelmora::process::spawn(program, args, {.setup = quiet, .environment = std::move(environment)});
  if (!pid.ok()) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  return Child{*pid};
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

//! Waits until `ready` holds, for at most 30 s.
template <class F>
void wait_for(const char* what, F ready) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%s: not ready after 30 s\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("%s, %zu requests: median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, samples.size(), at(0.5), at(0.99),
              samples.back());
  kelmora::bench::goal_at_most((std::string(what) + ": median").c_str(), at(0.5), 1, "ms");
  kelmora::bench::goal_at_most((std::string(what) + ": p99").c_str(), at(0.99), 5, "ms");
}

std::string direct_request(std::int64_t pid) {
  return kelmora::json::dump(Json{{"processIdentifier", pid}, {"method", "Runtime.ping"}, {"params", nullptr}});
}

//! Times `requests` direct requests to the agent of `pid`, after waiting for it to answer.
void round_trips(const char* what, std::uint16_t port, std::int64_t pid, int requests) {
  wait_for(what, [&] {
    try {
      return Client(port).ask(http::verb::post, "/api/inspector/request", direct_request(pid)).result_int() == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  Client client(port);
  std::vector<double> samples;
  const std::string body = direct_request(pid);
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    auto response = client.ask(http::verb::post, "/api/inspector/request", body);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (response.result_int() != 200) {
      std::fprintf(stderr, "%s: %u %s\n", what, response.result_int(), response.body().c_str());
      std::exit(1);
    }
  }
  report(what, std::move(samples));
}

//! This program as a long-poll agent of process `pid`: the delay from a request's sending to
//! the arrival of the poll that carries it.
void wake_ups(std::uint16_t port, int requests) {
  const std::int64_t pid = 999'999;
  const std::string poll_target = "/api/inspector/poll?processIdentifier=" + std::to_string(pid);
  Client poller(port), replier(port), caller(port);
  auto answer = [&](const Json& request) {
    Json reply = {{"processIdentifier", pid}, {"id", request["id"]}};
    reply["result"] = request["method"] == "Inspector.getInfo"
                          ? Json{{"processIdentifier", pid}, {"protocolVersion", "1"}, {"bundleName", "Bench"}}
                          : Json::object();
    auto done = replier.ask(http::verb::post, "/api/inspector/response", kelmora::json::dump(reply));
    if (done.result_int() != 204) {
      std::fprintf(stderr, "long-poll reply: %u %s\n", done.result_int(), done.body().c_str());
      std::exit(1);
    }
  };
  // The first poll registers the agent and carries Inspector.getInfo.
  auto first = poller.ask(http::verb::get, poll_target);
  if (first.result_int() != 200) {
    std::fprintf(stderr, "first poll: %u %s\n", first.result_int(), first.body().c_str());
    std::exit(1);
  }
  answer(kelmora::json::parse_nlohmann(first.body()));

  std::vector<double> samples;
  const std::string body = direct_request(pid);
  for (int i = 0; i < requests; ++i) {
    poller.send(http::verb::get, poll_target);
    const auto sent = Clock::now();
    caller.send(http::verb::post, "/api/inspector/request", body);
    auto polled = poller.read();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (polled.result_int() != 200) {
      std::fprintf(stderr, "poll: %u %s\n", polled.result_int(), polled.body().c_str());
      std::exit(1);
    }
    answer(kelmora::json::parse_nlohmann(polled.body()));
    auto done = caller.read();
    if (done.result_int() != 200) {
      std::fprintf(stderr, "request: %u %s\n", done.result_int(), done.body().c_str());
      std::exit(1);
    }
  }
  report("long-poll wake-up (request sent to poll answered)", std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(end_all);
  const fs::path dir = fs::temp_directory_path() / ("kelmora-bench-inspector-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const fs::path log = dir / "children.log";

  const std::uint16_t port = free_port();
  Child service = spawn(KELMORA_BENCH_SERVICE, {"service", "run", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                                "--access-token", kToken},
                        {{"HOME", (dir / "home").string()}, {"KELMORA_INSPECTOR_REGISTRY_PATH", (dir / "registry").string()},
                         {"KELMORA_LOG", "error"}},
                        log);
  wait_for("service", [&] {
    try {
      return Client(port).ask(http::verb::get, "/api/health").result_int() == 200;
    } catch (const std::exception&) {
      return false;
    }
  });

  // A simulated app outside any booted device: its device directory holds only the host record
  // it watches, so it runs until the bench ends it.
  const std::string udid = "00000000-0000-4000-8000-00000000BE4C";
  const fs::path device = dir / udid, bundle = device / "Bench.app";
  fs::create_directories(bundle);
  std::ofstream(device / "host.json") << "{}";
  std::ofstream(bundle / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.bench</string>"
         "<key>CFBundleName</key><string>Bench</string></dict></plist>\n";
  auto app = [&](const char* mode, const std::string& url) {
    return spawn(KELMORA_BENCH_SIMAPP, {"--udid", udid, "--device-dir", device.string(), "--bundle", bundle.string()},
                 {{"KELMORA_INSPECTOR", mode}, {"KELMORA_INSPECTOR_URL", url}}, log);
  };
  {
    Child agent = app("websocket", "ws://127.0.0.1:" + std::to_string(port) + "/api/inspector/connect");
    round_trips("hub round trip, WebSocket agent (Runtime.ping)", port, agent.pid, requests);
  }
  {
    Child agent = app("poll", "http://127.0.0.1:" + std::to_string(port));
    round_trips("hub round trip, long-poll agent (Runtime.ping)", port, agent.pid, requests);
  }
  wake_ups(port, requests);
  fs::remove_all(dir);
  return 0;
}
