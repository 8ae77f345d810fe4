// The control queue over a recording device: move merging behind a slow executor, the
// persistent input session of two-finger gestures and its idle close, the bound on waiting
// messages, what the end of a connection drops and lifts, and the Apple TV touch reduction.
#include "control/control_queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/blocking_pool.hpp"

namespace kelmora::control {
namespace {

using namespace std::chrono_literals;
using Message = ControlMessage;

Message touch(std::string phase, double x = 0.5, double y = 0.5) { return {Message::Touch{x, y, std::move(phase)}}; }
Message edge(std::string phase) { return {Message::EdgeTouch{0.5, 0.5, std::move(phase), "left"}}; }
Message multi(std::string phase, double x1 = 0.2) { return {Message::MultiTouch{x1, 0.2, 0.8, 0.8, std::move(phase)}}; }
Message key(std::uint16_t code) { return {Message::Key{code, std::nullopt}}; }
Message button(std::string phase) { return {Message::Button{"lock", std::nullopt, std::move(phase), 12, 48}}; }

// What the device saw, in order: "touch:moved@0.3", "multi:began", "open", "close", "key:40", …
struct DeviceLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool gate_open = true;  // while closed, the next message waits (a slow executor)
  bool fail_open = false;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  void set_gate(bool open) {
    std::lock_guard lock(mutex);
    gate_open = open;
    changed.notify_all();
  }
  void pass_gate() {
    std::unique_lock lock(mutex);
    ++at_gate;
    changed.notify_all();
    changed.wait(lock, [&] { return gate_open; });
  }
  bool wait_at_gate(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return at_gate >= n; });
  }
  int at_gate = 0;  // messages that reached the device
};

std::string describe(const Message& message) {
  if (auto* t = std::get_if<Message::Touch>(&message.action))
    return "touch:" + t->phase + "@" + std::to_string(t->x).substr(0, 4);
  if (auto* e = std::get_if<Message::EdgeTouch>(&message.action)) return "edge:" + e->phase;
  if (auto* m = std::get_if<Message::MultiTouch>(&message.action)) return "multi:" + m->phase;
  if (auto* k = std::get_if<Message::Key>(&message.action)) return "key:" + std::to_string(k->key_code);
  if (auto* b = std::get_if<Message::Button>(&message.action))
    return "button:" + b->button + ":" + b->phase.value_or("press") + ":" + std::to_string(b->usage.value_or(0));
  return std::string(message.type());
}

class FakeInput final : public ControlInput {
 public:
  explicit FakeInput(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  ~FakeInput() override { log_->add("close"); }
  error::AppResult<void> run_multitouch(const Message& message) override {
    log_->pass_gate();
    log_->add(describe(message));
    auto* m = std::get_if<Message::MultiTouch>(&message.action);
    if (m && !std::isfinite(m->x1)) return error::AppError::bad_request("not finite");
    return {};
  }

 private:
  std::shared_ptr<DeviceLog> log_;
};

class FakeDevice final : public ControlDevice {
 public:
  FakeDevice(std::shared_ptr<DeviceLog> log, bool tvos) : log_(std::move(log)), tvos_(tvos) {}
  bool is_tvos() const override { return tvos_; }
  error::AppResult<void> run_message(const Message& message) override {
    log_->pass_gate();
    log_->add(describe(message));
    return {};
  }
  error::AppResult<void> send_tvos_key(std::uint16_t usage) override {
    log_->add("key:" + std::to_string(usage));
    return {};
  }
  error::AppResult<void> toggle_appearance() override {
    log_->add("appearance");
    return {};
  }
  error::AppResult<std::shared_ptr<ControlInput>> open_input() override {
    if (log_->fail_open) return error::AppError::native("no input bridge");
    log_->add("open");
    return std::shared_ptr<ControlInput>(std::make_shared<FakeInput>(log_));
  }

 private:
  std::shared_ptr<DeviceLog> log_;
  bool tvos_;
};

class ControlQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>();
  std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
  // Shared with the queue, whose end may come after the test body.
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();

  ControlSender start(bool tvos = false, std::chrono::milliseconds idle = 5s, std::size_t limit = kControlPendingLimit) {
    return start_control_queue(pool, "SIM-1", std::make_unique<FakeDevice>(log, tvos),
                               [end = ended] { end->set_value(); }, idle, limit);
  }

  //! Ends the connection once the device has seen `seen` calls; the device's calls by then.
  std::vector<std::string> close_after(ControlSender& sender, std::size_t seen) {
    auto done = ended->get_future();
    EXPECT_TRUE(log->wait_for(seen));
    sender = {};
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    return log->snapshot();
  }
};

TEST_F(ControlQueueTest, MovesThatPiledUpBehindASlowMessageShrinkToTheNewest) {
  struct Case {
    const char* name;
    std::vector<Message> queued;  // sent while the first message is still running
    std::vector<std::string> executed;
    std::vector<std::string> lifted;  // at the connection's end, for a finger still down
  };
  const std::vector<Case> cases = {
      {"three moves", {touch("moved", 0.1), touch("moved", 0.2), touch("moved", 0.3)}, {"touch:moved@0.30"},
       {"touch:ended@0.30"}},
      {"move then end", {touch("moved", 0.1), touch("ended", 0.2)}, {"touch:moved@0.10", "touch:ended@0.20"}, {}},
      {"touch move then edge move", {touch("moved", 0.1), edge("moved")}, {"edge:moved"}, {"edge:ended"}},
      {"merge stops at a key", {touch("moved", 0.1), touch("moved", 0.2), key(4), touch("moved", 0.3)},
       {"touch:moved@0.20", "key:4", "touch:moved@0.30"}, {"touch:ended@0.30"}},
      {"capital Moved is not merged", {touch("Moved", 0.1), touch("moved", 0.2)}, {"touch:Moved@0.10", "touch:moved@0.20"},
       {"touch:ended@0.20"}},
  };
  for (const auto& c : cases) {
    log = std::make_shared<DeviceLog>();
    ended = std::make_shared<std::promise<void>>();
    log->set_gate(false);
    auto sender = start();
    sender.send(touch("began"));
    ASSERT_TRUE(log->wait_at_gate(1));
    for (const auto& m : c.queued) EXPECT_EQ(sender.send(m), ControlSend::queued) << c.name;
    log->set_gate(true);
    auto calls = close_after(sender, 1 + c.executed.size());
    auto expected = c.executed;
    expected.insert(expected.begin(), "touch:began@0.50");
    expected.insert(expected.end(), c.lifted.begin(), c.lifted.end());
    EXPECT_EQ(calls, expected) << c.name;
  }
}

TEST_F(ControlQueueTest, TwoFingerMovesAreAllExecutedOnOneInputSession) {
  log->set_gate(false);
  auto sender = start();
  for (auto phase : {"began", "moved", "moved", "moved", "ended"}) sender.send(multi(phase));
  sender.send(key(40));
  log->set_gate(true);
  EXPECT_EQ(close_after(sender, 8), (std::vector<std::string>{"open", "multi:began", "multi:moved", "multi:moved",
                                                             "multi:moved", "multi:ended", "close", "key:40"}));
}

TEST_F(ControlQueueTest, AnIdleInputSessionClosesAndTheNextGestureOpensANewOne) {
  auto sender = start(false, 150ms);
  sender.send(multi("began"));
  ASSERT_TRUE(log->wait_for(2));
  EXPECT_EQ(log->snapshot().size(), 2u) << "still open right after the message";
  ASSERT_TRUE(log->wait_for(3, 2s));
  EXPECT_EQ(log->snapshot()[2], "close");
  sender.send(multi("moved"));
  ASSERT_TRUE(log->wait_for(5));
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"open", "multi:began", "close", "open", "multi:moved"}));
}

TEST_F(ControlQueueTest, OtherMessagesAndEndingTouchesCloseTheInputSession) {
  auto sender = start();
  sender.send(multi("began"));
  sender.send(key(4));               // closes it before the key
  sender.send(multi("began"));       // a new one
  sender.send(multi("ended", NAN));  // refused, still closes
  sender.send(multi("began"));
  // The connection's end lifts the fingers on the last one and closes it.
  EXPECT_EQ(close_after(sender, 10),
            (std::vector<std::string>{"open", "multi:began", "close", "key:4", "open", "multi:began", "multi:ended",
                                      "close", "open", "multi:began", "multi:ended", "close"}));
}

TEST_F(ControlQueueTest, AFailedOpenSkipsTheGestureAndTheQueueGoesOn) {
  log->fail_open = true;
  auto sender = start();
  sender.send(multi("began"));
  sender.send(touch("began"));
  // The gesture never reached the device: only the touch is lifted.
  EXPECT_EQ(close_after(sender, 1), (std::vector<std::string>{"touch:began@0.50", "touch:ended@0.50"}));
}

// Behind a device that is still busy with the first message, a connection may have `limit`
// messages waiting; a move right behind a waiting move takes its place and so never counts.
TEST_F(ControlQueueTest, PastItsLimitOfWaitingMessagesTheQueueRefusesAndGoesOn) {
  struct Case {
    const char* name;
    std::vector<Message> waiting;  // all queued, filling the limit of 3
    std::vector<std::pair<Message, ControlSend>> then;
    std::vector<std::string> executed;
  };
  std::vector<Message> drag{key(5), touch("began")};
  for (int i = 0; i < 10000; ++i) drag.push_back(touch("moved", 0.1 + i / 20000.0));
  const std::vector<Case> cases = {
      {"three keys", {key(5), key(6), key(7)}, {{key(9), ControlSend::full}, {touch("moved", 0.7), ControlSend::full}},
       {"key:5", "key:6", "key:7"}},
      {"a drag counts as its beginning and its newest move", drag,
       {{key(9), ControlSend::full}, {touch("moved", 0.7), ControlSend::queued}},
       {"key:5", "touch:began@0.50", "touch:moved@0.70"}},
      {"moves apart count each", {touch("moved", 0.1), key(5), edge("moved")}, {{key(9), ControlSend::full}},
       {"touch:moved@0.10", "key:5", "edge:moved"}},
      {"releases still fit", {touch("began", 0.2), key(5), button("down")},
       {{key(9), ControlSend::full}, {touch("ended", 0.3), ControlSend::queued}, {button("up"), ControlSend::queued}},
       {"touch:began@0.20", "key:5", "button:lock:down:48", "touch:ended@0.30", "button:lock:up:48"}},
  };
  for (const auto& c : cases) {
    log = std::make_shared<DeviceLog>();
    ended = std::make_shared<std::promise<void>>();
    log->set_gate(false);
    auto sender = start(false, 5s, 3);
    sender.send(key(4));
    ASSERT_TRUE(log->wait_at_gate(1)) << c.name;  // on the device, no longer waiting
    for (const auto& m : c.waiting) ASSERT_EQ(sender.send(m), ControlSend::queued) << c.name;
    for (const auto& [m, answer] : c.then) EXPECT_EQ(sender.send(m), answer) << c.name << ": " << describe(m);
    log->set_gate(true);
    auto expected = c.executed;
    expected.insert(expected.begin(), "key:4");
    ASSERT_TRUE(log->wait_for(expected.size())) << c.name;
    EXPECT_EQ(sender.send(key(10)), ControlSend::queued) << c.name << ": the drained queue takes messages again";
    expected.push_back("key:10");
    auto calls = close_after(sender, expected.size());
    calls.resize(std::min(calls.size(), expected.size()));  // a drag's finger is lifted after
    EXPECT_EQ(calls, expected) << c.name;
  }
}

// The end of a connection drops what waits: the message on the device finishes, nothing queued
// behind it runs, a finger it left down is lifted there, and the queue refuses what comes later.
TEST_F(ControlQueueTest, TheConnectionsEndDropsWhatWaitsAndLiftsTheFinger) {
  auto done = ended->get_future();
  auto sender = start();
  sender.send(touch("began"));
  ASSERT_TRUE(log->wait_for(1));
  log->set_gate(false);
  sender.send(touch("moved", 0.3));
  ASSERT_TRUE(log->wait_at_gate(2));  // the move is on the device
  for (int i = 0; i < 100; ++i) sender.send(key(static_cast<std::uint16_t>(4 + i)));
  sender.send(touch("moved", 0.6));
  sender = {};
  log->set_gate(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"touch:began@0.50", "touch:moved@0.30", "touch:ended@0.30"}));
}

// What is still down when the connection ends is let go: one touch or edge touch ends where it
// last was, a two-finger gesture ends on its input session (a new one when the idle limit closed
// it), a button pressed by an edge is released with its usage; Apple TV touches hold nothing.
TEST_F(ControlQueueTest, TheConnectionsEndLetsGoOfWhatIsDown) {
  struct Case {
    const char* name;
    std::vector<Message> sent;
    std::vector<std::string> seen;  // before the end
    std::vector<std::string> lifted;
    bool tvos = false;
    std::chrono::milliseconds idle = 5s;
  };
  const std::vector<Case> cases = {
      {"touch", {touch("began"), touch("moved", 0.3)}, {"touch:began@0.50", "touch:moved@0.30"}, {"touch:ended@0.30"}},
      {"edge touch", {edge("began")}, {"edge:began"}, {"edge:ended"}},
      {"ended touch", {touch("began"), touch("cancelled", 0.2)}, {"touch:began@0.50", "touch:cancelled@0.20"}, {}},
      {"two fingers", {multi("began"), multi("moved", 0.3)}, {"open", "multi:began", "multi:moved"},
       {"multi:ended", "close"}},
      {"two fingers after the idle close", {multi("began")}, {"open", "multi:began", "close"},
       {"open", "multi:ended", "close"}, false, 50ms},
      {"two fingers then a key", {multi("began"), key(4)}, {"open", "multi:began", "close", "key:4"},
       {"open", "multi:ended", "close"}},
      {"button", {button("down"), key(4)}, {"button:lock:down:48", "key:4"}, {"button:lock:up:48"}},
      {"released button", {button("down"), button("cancelled")}, {"button:lock:down:48", "button:lock:cancelled:48"}, {}},
      {"apple tv", {touch("began"), touch("moved", 0.1), key(4)}, {"key:4"}, {}, true},
  };
  for (const auto& c : cases) {
    log = std::make_shared<DeviceLog>();
    ended = std::make_shared<std::promise<void>>();
    auto sender = start(c.tvos, c.idle);
    for (const auto& m : c.sent) sender.send(m);
    auto expected = c.seen;
    expected.insert(expected.end(), c.lifted.begin(), c.lifted.end());
    EXPECT_EQ(close_after(sender, c.seen.size()), expected) << c.name;
  }
}

TEST_F(ControlQueueTest, AppleTvTouchesBecomeRemoteKeys) {
  auto sender = start(true);
  for (auto m : {touch("began", 0.5, 0.5), touch("moved", 0.2, 0.45), touch("ended", 0.2, 0.45)}) sender.send(m);
  sender.send(touch("hover"));  // refused, the gesture state stays
  sender.send({Message::EdgeTouch{0.5, 0.5, "ended", "diagonal"}});  // a lone end: Enter, edge word unread
  sender.send({Message::ToggleAppearance{}});
  sender.send(key(41));
  EXPECT_EQ(close_after(sender, 4), (std::vector<std::string>{"key:80", "key:40", "appearance", "key:41"}));
}

// Two connections to one device, the first with a move on the device: stopping drops the
// second's key waiting for the device and the first's queued key, and lifts the finger.
[[noreturn]] void stop_while_a_message_is_on_the_device() {
  auto pool = std::make_shared<runtime::BlockingPool>();
  auto log = std::make_shared<DeviceLog>();
  auto a_ended = std::make_shared<std::promise<void>>(), b_ended = std::make_shared<std::promise<void>>();
  auto a_done = a_ended->get_future(), b_done = b_ended->get_future();
  auto a = start_control_queue(pool, "SIM-1", std::make_unique<FakeDevice>(log, false),
                               [a_ended] { a_ended->set_value(); });
  auto b = start_control_queue(pool, "SIM-1", std::make_unique<FakeDevice>(log, false),
                               [b_ended] { b_ended->set_value(); });
  a.send(touch("began"));
  log->wait_for(1);
  log->set_gate(false);
  a.send(touch("moved", 0.3));
  log->wait_at_gate(2);  // the move is on the device
  b.send(key(5));        // the other connection's key waits for the device
  a.send(key(6));        // and this one in its queue
  std::this_thread::sleep_for(100ms);  // time for b to reach the device; had it not, it is dropped all the same
  stop_control_queues();
  log->set_gate(true);
  bool ended = a_done.wait_for(5s) == std::future_status::ready && b_done.wait_for(5s) == std::future_status::ready;
  auto calls = log->snapshot();
  const std::vector<std::string> expected = {"touch:began@0.50", "touch:moved@0.30", "touch:ended@0.30"};
  for (const auto& call : calls) fprintf(stderr, "%s\n", call.c_str());
  std::exit(ended && calls == expected ? 0 : 1);
}

// Stopping is process-wide and for good, so it runs in a child process of its own.
TEST(ControlQueueStop, WhatWaitsForTheDeviceIsDroppedAndAFingerDownIsLifted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_while_a_message_is_on_the_device(), ::testing::ExitedWithCode(0), "");
}

TEST(TvosControlTouchGesture, ReducesADragToOneKey) {
  struct Case {
    std::vector<std::tuple<const char*, double, double>> events;
    std::optional<std::uint16_t> key;
  };
  const std::vector<Case> cases = {
      {{{"began", 0.5, 0.5}, {"moved", 0.52, 0.51}, {"ended", 0.52, 0.51}}, 40},
      {{{"began", 0.5, 0.5}, {"moved", 0.2, 0.45}, {"ended", 0.9, 0.9}}, 80},  // the end's own point is not used
      {{{"began", 0.5, 0.5}, {"moved", 0.6, 0.6}, {"ended", 0.6, 0.6}}, 79},   // a tie goes horizontal
      {{{"began", 0.5, 0.5}, {"moved", 0.5, 0.9}, {"up", 0.5, 0.9}}, 81},
      {{{" Began ", 0.5, 0.5}, {"moved", 0.5, 0.1}, {"cancelled", 0, 0}}, 82},
      {{{"ended", 0.9, 0.1}}, 40},
      {{{"moved", 0.1, 0.5}, {"moved", 0.9, 0.5}, {"ended", 0.9, 0.5}}, 79},
  };
  for (const auto& c : cases) {
    TvosControlTouchGesture gesture;
    std::optional<std::uint16_t> last;
    for (auto [phase, x, y] : c.events) {
      auto got = gesture.update(phase, x, y);
      ASSERT_TRUE(got.ok());
      last = *got;
    }
    EXPECT_EQ(last, c.key);
    EXPECT_FALSE(gesture.start || gesture.last) << "an ending phase clears the points";
  }
  TvosControlTouchGesture gesture;
  ASSERT_TRUE(gesture.update("began", 0.5, 0.5).ok());
  auto refused = gesture.update("hover", 0.9, 0.9);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
  EXPECT_EQ(gesture.last, (std::pair{0.5, 0.5}));
}

TEST(ControlMessageEndsTouch, ComparesThePhaseExactly) {
  EXPECT_TRUE(control_message_ends_touch(touch("ended")));
  EXPECT_TRUE(control_message_ends_touch(edge("cancelled")));
  EXPECT_TRUE(control_message_ends_touch(multi("ended")));
  EXPECT_FALSE(control_message_ends_touch(multi("Ended")));
  EXPECT_FALSE(control_message_ends_touch(key(40)));
}

}  // namespace
}  // namespace kelmora::control
