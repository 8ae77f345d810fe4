#pragma once
// The requests of one agent record that wait for their replies. Each waits in a reply slot: a
// one-shot completion that is settled exactly once, by the reply, the time-out, the end of
// the connection or the replacement of its id, whichever comes first.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace kelmora::inspector {

using QueryResult = error::Result<nlohmann::json, std::string>;
//! Called exactly once, from any thread; keep it short or hand work to the blocking pool.
using QueryDone = std::function<void(QueryResult)>;

inline constexpr std::string_view kResponseChannelClosedText = "TesselWeaver inspector response channel closed.";
inline constexpr std::string_view kDisconnectedText = "TesselWeaver inspector disconnected.";

class ReplySlot {
 public:
  explicit ReplySlot(QueryDone done) : done_(std::move(done)) {}

  //! Hands the outcome to the requester unless the slot was settled already; true when it was
  //! this call that settled it. The time-out attached to the slot is cancelled.
  bool settle(QueryResult outcome);
  bool settled() const;
  //! `cancel` stops the slot's time-out; called at once when the slot is settled already.
  void attach_timeout(std::function<void()> cancel);

 private:
  mutable std::mutex mutex_;
  bool settled_ = false;
  QueryDone done_;
  std::function<void()> cancel_timeout_;
};

class PendingRequests {
 public:
  //! Puts `slot` under `id`; a slot already there is settled as closed.
  void insert(std::uint64_t id, std::shared_ptr<ReplySlot> slot);
  //! Removes and returns the slot of `id`, if any.
  std::shared_ptr<ReplySlot> take(std::uint64_t id);
  //! Removes the entry of `id` only when it holds `slot`; whether it did.
  bool remove(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot);
  std::vector<std::shared_ptr<ReplySlot>> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> slots_;
};

//! Applies a reply: its waiting request (by a qualifying "id") is removed and settled with the
//! reply's outcome; a message without one, or an id nobody waits for, changes nothing.
void complete_pending_response_value(PendingRequests& pending, const nlohmann::json& reply);
//! Fails every waiting request with `text`.
void fail_all_pending(PendingRequests& pending, std::string_view text);

}  // namespace kelmora::inspector
