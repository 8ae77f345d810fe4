// A mixed batch of 100 steps (tap by element, type, waitFor) through the action route's handler
// on a booted simulated iPhone with the Login app in front. The device's own time is the time
// spent in native bridge actions (native calls, pauses of the input jobs) and in the platform's
// tools (`runtime::device_work_nanoseconds`); the rest of a
// request's wall time is the service's overhead: decoding, dispatch, the blocking-pool hand-offs,
// cache work and the report.
//
// Two measures: the whole batch as one request (total and mean overhead per step), and each
// step as a request of its own, waiting for the device to fall quiet in between (the warm-up a
// single step starts), for the per-step median and p99. Timer pauses inside a step (a wait's
// poll pause) are not device calls and count as overhead here.
//
// usage: kelmora-bench-batch [BATCHES] [STEPS]   (STEPS per batch, default 100; run from the build: it uses the
// <build>/share overlay)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/routes/simulator_action.hpp"
#include "bench/support/fixture_device.hpp"
#include "bench/support/goal.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/device_work_time.hpp"
#include "text/json.hpp"

namespace routes = kelmora::api::routes;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::int64_t device_ns() { return kelmora::runtime::device_work_nanoseconds.load(std::memory_order_relaxed); }

struct Timed {
  int status = 0;
  std::string body;
  double wall_ms = 0;
  double device_ms = 0;
  double overhead_ms() const { return wall_ms - device_ms; }
};

//! One POST /action through the handler, as the router hands it a request.
Timed post(const routes::AppState& state, const std::string& udid, const json& body) {
  kelmora::http::Request request;
  request.method = "POST";
  request.path = request.target = "/api/simulators/" + udid + "/action";
  request.headers.set("content-type", "application/json");
  request.body = kelmora::json::dump(body);
  request.params["udid"] = udid;
  std::promise<kelmora::http::Response> answered;
  auto future = answered.get_future();
  const std::int64_t device_before = device_ns();
  const auto began = Clock::now();
  routes::simulator_action(state, std::move(request), kelmora::http::Responder([&](kelmora::http::Response response) {
                             answered.set_value(std::move(response));
                           }));
  auto response = future.get();
  Timed timed;
  timed.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  timed.device_ms = static_cast<double>(device_ns() - device_before) / 1e6;
  timed.status = response.status;
  timed.body = std::move(response.body);
  return timed;
}

//! Waits until no device work has ended for `quiet` (the warm-ups a step starts are over).
void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(800)) {
  std::int64_t last = device_ns();
  auto since = Clock::now();
  while (Clock::now() - since < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const auto now = device_ns(); now != last) {
      last = now;
      since = Clock::now();
    }
  }
}

std::vector<json> mixed_steps(std::size_t count) {
  std::vector<json> steps;
  for (int i = 0; steps.size() < count; ++i) {
    switch (i % 3) {
      case 0: steps.push_back({{"action", "tap"}, {"selector", {{"id", "login.user"}}}}); break;
      case 1: steps.push_back({{"action", "type"}, {"text", "ab"}}); break;
      default: steps.push_back({{"action", "waitFor"}, {"selector", {{"id", "login.signIn"}}}, {"timeoutMs", 2000}}); break;
    }
  }
  return steps;
}

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * (samples.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int step_count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  // The native layer hops to the main thread, which the service's application turns; here a
  // thread of its own turns it, so a display attach started by a step can finish.
  std::atomic<bool> stopping{false};
  std::thread main_loop([&stopping] {
    auto& queue = kelmora::platform::dispatch::main_queue();
    queue.adopt_current_thread();
    while (!stopping.load()) queue.run_until(Clock::now() + std::chrono::milliseconds(50));
  });
  struct StopMainLoop {
    std::atomic<bool>& stopping;
    std::thread& loop;
    ~StopMainLoop() {
      stopping.store(true);
      loop.join();
    }
  } stop_main_loop{stopping, main_loop};
  auto device = kelmora::bench::FixtureDevice::boot("Login", "com.example.login");
  if (!device) return 1;
  const std::string udid = device->udid();
  int status = 0;
  auto state = routes::AppState::create(kelmora::config::Config{});
  const auto steps = mixed_steps(static_cast<std::size_t>(step_count));
  const json batch{{"action", "batch"}, {"steps", steps}};
  const Timed first = post(state, udid, batch);  // warms the device, the session and the caches
  std::printf("warm-up batch: status %d, wall %.1f ms\n", first.status, first.wall_ms);
  settle();

  std::vector<double> per_step_mean;
  for (int b = 0; b < batches && status == 0; ++b) {
    const Timed run = post(state, udid, batch);
    if (run.status != 200 || !kelmora::json::parse_nlohmann(run.body).value("ok", false)) {
      std::fprintf(stderr, "batch failed: %d %s\n", run.status, run.body.substr(0, 300).c_str());
      status = 1;
      break;
    }
    per_step_mean.push_back(run.overhead_ms() / step_count);
    std::printf("batch %d: %d steps, wall %.1f ms, device %.1f ms, service overhead %.2f ms (%.3f ms a step)\n", b + 1,
                step_count, run.wall_ms, run.device_ms, run.overhead_ms(), run.overhead_ms() / step_count);
    settle();
  }
  if (status == 0) {
    const std::string name = "batch of " + std::to_string(step_count);
    std::printf("%s: median service overhead per step over %d batches: %.3f ms\n", name.c_str(), batches,
                quantile(per_step_mean, 0.5));
    kelmora::bench::goal_at_most((name + ": median service overhead per step").c_str(), quantile(per_step_mean, 0.5),
                                 2, "ms");
    std::vector<double> overhead[3], wall[3];
    for (std::size_t i = 0; i < steps.size() && status == 0; ++i) {
      const Timed one = post(state, udid, steps[i]);
      if (one.status != 200) {
        std::fprintf(stderr, "step %zu failed: %d %s\n", i + 1, one.status, one.body.c_str());
        status = 1;
      }
      overhead[i % 3].push_back(one.overhead_ms());
      wall[i % 3].push_back(one.wall_ms);
      settle();
    }
    const char* names[3] = {"tap by element", "type", "waitFor"};
    std::vector<double> all;
    for (int k = 0; k < 3 && status == 0; ++k) {
      all.insert(all.end(), overhead[k].begin(), overhead[k].end());
      std::printf("single %-15s n=%-3zu wall median %7.2f ms   overhead median %6.3f ms  p99 %6.3f ms\n", names[k],
                  overhead[k].size(), quantile(wall[k], 0.5), quantile(overhead[k], 0.5), quantile(overhead[k], 0.99));
    }
    if (status == 0) {
      std::printf("single steps, all kinds: overhead median %.3f ms, p99 %.3f ms\n", quantile(all, 0.5),
                  quantile(all, 0.99));
      kelmora::bench::goal_at_most("single steps: median service overhead per step", quantile(all, 0.5), 2, "ms");
    }
  }
  state.blocking_pool->shutdown();
  return status;
}
