/*
 * Tracks requests until their one outcome is known. A map finds the slot for a reply's id, and the
 * slot decides which of several competing outcomes wins. Map entries are taken out under the map's
 * lock and settled after it is released, so a requester's callback may issue new requests on the
 * same map.
 */
#include "inspector/pending_requests.hpp"

#include "inspector/protocol.hpp"

namespace kelmora::inspector {

bool ReplySlot::settle(QueryResult outcome) {
  QueryDone done;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return false;
    // Set under the lock, so of a reply and a time-out arriving together just one gets past the
    // check. The callbacks are moved out and run unlocked.
    settled_ = true;
    done = std::move(done_);
    cancel = std::move(cancel_timeout_);
  }
  if (cancel) cancel();
  if (done) done(std::move(outcome));
  return true;
}

bool ReplySlot::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

void ReplySlot::attach_timeout(std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    if (!settled_) {
      cancel_timeout_ = std::move(cancel);
      return;
    }
  }
  // The slot was settled between the start of its timer and this call, when settle had no cancel
  // function to run yet.
  cancel();
}

void PendingRequests::insert(std::uint64_t id, std::shared_ptr<ReplySlot> slot) {
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& entry = slots_[id];
    replaced = std::exchange(entry, std::move(slot));
  }
  if (replaced) replaced->settle(QueryResult(std::string(kResponseChannelClosedText)));
}

std::shared_ptr<ReplySlot> PendingRequests::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id);
  if (found == slots_.end()) return nullptr;
  auto slot = std::move(found->second);
  slots_.erase(found);
  return slot;
}

bool PendingRequests::remove(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id);
  // Comparing the slot keeps a late clean-up of an old request from removing a newer one under the
  // same id.
  if (found == slots_.end() || found->second != slot) return false;
  slots_.erase(found);
  return true;
}

std::vector<std::shared_ptr<ReplySlot>> PendingRequests::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ReplySlot>> out;
  out.reserve(slots_.size());
  for (auto& [id, slot] : slots_) out.push_back(std::move(slot));
  slots_.clear();
  return out;
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void complete_pending_response_value(PendingRequests& pending, const nlohmann::json& reply) {
  auto id = reply_id(reply);
  if (!id) return;
  auto slot = pending.take(*id);
  if (!slot) return;
  slot->settle(reply_outcome(reply));
}

void fail_all_pending(PendingRequests& pending, std::string_view text) {
  for (auto& slot : pending.take_all()) slot->settle(QueryResult(std::string(text)));
}

}  // namespace kelmora::inspector
