/*
 * Hands tasks to a fixed pool of four threads, created on the first call to global_queue.
 */
#include "platform/dispatch/global_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <utility>

namespace kelmora::platform::dispatch {

namespace {
constexpr std::size_t kThreads = 4;
}  // namespace

// Defined here so that the header needs no Boost include.
struct GlobalQueue::Pool {
  boost::asio::thread_pool threads{kThreads};
};

GlobalQueue::GlobalQueue() : pool_(std::make_unique<Pool>()) {}

void GlobalQueue::async(Task task) { boost::asio::post(pool_->threads, std::move(task)); }

GlobalQueue& global_queue() {
  // Deliberately never destroyed: see the header.
  static auto* queue = new GlobalQueue();
  return *queue;
}

}  // namespace kelmora::platform::dispatch
