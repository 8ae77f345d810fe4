#include "runtime/thread_set.hpp"

#include <atomic>
#include <utility>

namespace kelmora::runtime {

struct ThreadSet::Entry {
  std::function<void()> stop;
  std::atomic<bool> done{false};
  std::thread thread;
};

ThreadSet::~ThreadSet() { stop_all(); }

void ThreadSet::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Entry>> finished;
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) {
    if (!entry->done) return false;
    finished.push_back(entry);
    return true;
  });
  lock.unlock();
  for (auto& entry : finished)
    if (entry->thread.joinable()) entry->thread.join();
  lock.lock();
}

bool ThreadSet::spawn(std::function<void()> work, std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  reap(lock);
  if (stopping_) return false;
  auto entry = std::make_shared<Entry>();
  entry->stop = std::move(stop);
  // The thread sees its entry through a plain pointer: the set holds the entry until it has
  // joined the thread.
  entry->thread = std::thread([entry = entry.get(), work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work holds goes before the thread counts as finished
    entry->done = true;
  });
  entries_.push_back(std::move(entry));
  return true;
}

void ThreadSet::stop_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries.swap(entries_);
  }
  for (auto& entry : entries)
    if (entry->stop && !entry->done) entry->stop();
  for (auto& entry : entries)
    if (entry->thread.joinable()) entry->thread.join();
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_)
    if (!entry->done) ++count;
  return count;
}

}  // namespace kelmora::runtime
