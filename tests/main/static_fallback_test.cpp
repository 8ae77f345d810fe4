// The static fallback answers from the blocking pool, never on the thread that handed it the
// request (an HTTP worker in the service), and answers 503 once the pool has shut down.
#include "main/static_fallback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace kelmora::main {
namespace {

using namespace std::chrono_literals;

struct Answer {
  http::Response response;
  std::thread::id thread;
};

std::future<Answer> get(const http::Handler& handler, const std::string& target) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  http::Request request;
  request.method = "GET";
  request.target = target;
  request.path = target;
  handler(std::move(request), http::Responder([promise](http::Response response) {
            promise->set_value({std::move(response), std::this_thread::get_id()});
          }));
  return answer;
}

TEST(StaticFallback, ReadsFilesOnThePoolAndAnswers503OnceItHasShutDown) {
  testing::TempDir root;
  root.write("index.html", "<p>client</p>\n");
  // One worker, held: a handler that read on the caller's thread would answer at once.
  auto pool = std::make_shared<runtime::BlockingPool>(1);
  auto handler = static_fallback(config::Config{}, root.path().string(), pool);
  std::promise<void> release;
  auto gate = release.get_future().share();
  pool->spawn([gate] { gate.wait(); }, {});
  auto answer = get(handler, "/index.html");
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto served = answer.get();
  EXPECT_EQ(served.response.status, 200);
  EXPECT_EQ(served.response.body, "<p>client</p>\n");
  EXPECT_NE(served.thread, std::this_thread::get_id());

  pool->shutdown();
  auto refused = get(handler, "/index.html");
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  auto stopping = refused.get();
  EXPECT_EQ(stopping.response.status, 503);
  EXPECT_EQ(stopping.response.body, "The service is stopping.");
}

}  // namespace
}  // namespace kelmora::main
