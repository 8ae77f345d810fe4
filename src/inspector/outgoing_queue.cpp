/*
 * Passes queued texts to a WebSocket in order, with a bounded number unconfirmed at a time.
 * Sending queues an item and pumps; each finished write returns through on_sent, which frees a
 * place and pumps again, so the queue drains without a thread of its own. Stopping is final:
 * nothing resets the flag.
 */
#include "inspector/outgoing_queue.hpp"

#include <algorithm>

namespace kelmora::inspector {

std::shared_ptr<OutgoingQueue> OutgoingQueue::create(std::weak_ptr<http::WebSocket> socket, std::size_t capacity) {
  // A capacity of zero becomes one, as otherwise nothing could ever leave.
  return std::shared_ptr<OutgoingQueue>(new OutgoingQueue(std::move(socket), capacity ? capacity : 1));
}

void OutgoingQueue::send(std::uint64_t id, std::string text, std::weak_ptr<ReplySlot> slot) {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  waiting_.push_back({id, std::move(text), std::move(slot)});
  pump(lock);
}

void OutgoingQueue::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(waiting_.begin(), waiting_.end(), [id](const Item& item) { return item.id == id; });
  if (found != waiting_.end()) waiting_.erase(found);
}

void OutgoingQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  waiting_.clear();
}

bool OutgoingQueue::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t OutgoingQueue::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t OutgoingQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void OutgoingQueue::pump(std::unique_lock<std::mutex>& lock) {
  // The lock is released around send_text, so another sender or a completion may arrive mid-loop.
  // It returns here, and the running loop sees its item or freed place when it checks again under
  // the lock.
  if (pumping_) return;
  pumping_ = true;
  while (!stopped_ && in_flight_ < capacity_ && !waiting_.empty()) {
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    auto slot = item.slot.lock();
    // An abandoned request is skipped before it takes up a place.
    if (!slot || slot->settled()) continue;
    auto socket = socket_.lock();
    if (!socket) {
      stopped_ = true;
      waiting_.clear();
      break;
    }
    ++in_flight_;
    lock.unlock();
    socket->send_text(std::move(item.text), [weak = weak_from_this()](bool ok) {
      if (auto self = weak.lock()) self->on_sent(ok);
    });
    lock.lock();
  }
  pumping_ = false;
}

void OutgoingQueue::on_sent(bool ok) {
  std::unique_lock lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (!ok) {
    stopped_ = true;
    waiting_.clear();
    return;
  }
  pump(lock);
}

}  // namespace kelmora::inspector
