// Native accessibility snapshots through the C interface against a device host process running
// the fixture apps: the trees, depth, the interactive form, point snapshots, element faults, a
// device that answers late or never, the dedicated thread, and the facade's retries.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "accessibility_fixture.hpp"
#include "native/accessibility/accessibility_bridge.hpp"
#include "native/accessibility/accessibility_thread.hpp"
#include "native/accessibility/root_recovery.hpp"
#include "native/accessibility/translation_dispatcher.hpp"
#include "native/native_bridge.hpp"
#include "platform/accessibility/translation_framework.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/dispatch/dedicated_thread.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"
#include "text/json.hpp"

namespace kelmora::native::accessibility {
namespace {

namespace objc = platform::objc;
using Json = nlohmann::json;
using testing::find_node;
using testing::native_snapshot;
using namespace std::chrono_literals;

constexpr const char* kFrontmost = "frontmostApplicationWithDisplayId:bridgeDelegateToken:";

//! Wraps one instance method of a registered class for the test's life: `before` runs first.
class WrappedMethod {
 public:
  WrappedMethod(const std::string& class_name, std::string selector, std::function<void()> before)
      : class_(objc::class_registry().lookup(class_name)), selector_(std::move(selector)) {
    original_ = *class_->resolve(selector_).impl;
    class_->method(selector_, [original = original_, before = std::move(before)](objc::Object& self,
                                                                                const objc::Args& args) {
      before();
      return original(self, args);
    });
  }
  ~WrappedMethod() { class_->method(selector_, original_); }

 private:
  objc::ClassRef class_;
  std::string selector_;
  objc::Method original_;
};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class NativeAccessibilityTest : public testing::AccessibilityDeviceTest {
 protected:
  void SetUp() override {
    AccessibilityDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ZRPAccessibilityBridge::loadAndValidate().ok());
  }
};

TEST_F(NativeAccessibilityTest, HomeScreenIsTheSpringBoardTree) {
  install("Login");
  install("Options");
  auto reply = native_snapshot(udid_);
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.json["source"], "native-ax");
  ASSERT_GE(reply.json["roots"].size(), 1u);
  const Json& root = reply.json["roots"][0];
  EXPECT_EQ(root["role"], "AXApplication");
  EXPECT_EQ(root["type"], "Application");
  EXPECT_EQ(root["AXLabel"], "SpringBoard");
  EXPECT_EQ(root["pid"], host_pid());
  EXPECT_EQ(root["AXFrame"], "{{0, 0}, {375, 667}}");
  const Json* icon = find_node(root, "AXLabel", "Login");
  ASSERT_TRUE(icon);
  EXPECT_EQ((*icon)["type"], "Button");
  EXPECT_EQ((*icon)["pid"], host_pid());
  EXPECT_TRUE(find_node(root, "AXLabel", "Options"));
}

TEST_F(NativeAccessibilityTest, AppInFrontWithItsElements) {
  install("Login");
  launch("com.example.login");
  const long pid = app_pid("com.example.login");
  ASSERT_GT(pid, 0);
  auto reply = native_snapshot(udid_);
  ASSERT_TRUE(reply.ok()) << reply.error;
  ASSERT_EQ(reply.json["roots"].size(), 1u);  // the app covers every probe point
  const Json& root = reply.json["roots"][0];
  EXPECT_EQ(root["AXLabel"], "Login");
  EXPECT_EQ(root["pid"], pid);

  const Json* sign_in = find_node(root, "AXUniqueId", "login.signIn");
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(*sign_in, kelmora::json::parse_nlohmann(R"({"AXFrame":"{{20, 280}, {335, 50}}","AXLabel":"Sign in","AXUniqueId":"login.signIn",
      "AXValue":null,"children":[],"enabled":true,"focused":false,"frame":{"height":50.0,"width":335.0,"x":20.0,"y":280.0},
      "help":"Signs in with the name and password","hidden":false,"pid":)" + std::to_string(pid) + R"(,"placeholder":null,
      "role":"AXButton","role_description":null,"subrole":null,"title":null,"type":"Button"})"));
  EXPECT_EQ((*find_node(root, "AXUniqueId", "login.password"))["subrole"], "AXSecureTextField");
  EXPECT_EQ((*find_node(root, "AXUniqueId", "login.password"))["placeholder"], "Password");
  EXPECT_EQ((*find_node(root, "AXUniqueId", "login.forgot"))["enabled"], false);
  EXPECT_EQ((*find_node(root, "AXUniqueId", "login.debug"))["hidden"], true);
  EXPECT_EQ((*find_node(root, "AXUniqueId", "login.remember"))["AXValue"], "0");
}

TEST_F(NativeAccessibilityTest, DepthAndTheInteractiveForm) {
  install("Options");
  launch("com.example.options");
  auto shallow = native_snapshot(udid_, false, 0, 0, 1);
  ASSERT_TRUE(shallow.ok()) << shallow.error;
  ASSERT_EQ(shallow.json["roots"].size(), 1u);
  const Json& list = *find_node(shallow.json["roots"][0], "AXLabel", "Options list");
  EXPECT_EQ(list["children"], Json::array());  // cut at depth 1
  auto none = native_snapshot(udid_, false, 0, 0, 0);
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.json["roots"][0]["children"], Json::array());

  auto interactive = native_snapshot(udid_, false, 0, 0, 80, true);
  ASSERT_TRUE(interactive.ok()) << interactive.error;
  const Json& root = interactive.json["roots"][0];
  EXPECT_EQ(root["AXLabel"], "Options");
  EXPECT_FALSE(find_node(root, "role", "AXStaticText"));  // the heading and the status are static text…
  const Json* wifi = find_node(root, "AXUniqueId", "options.wifi");  // …a switch in a cell stays
  ASSERT_TRUE(wifi);
  EXPECT_FALSE(wifi->contains("children"));
  EXPECT_TRUE(find_node(root, "AXUniqueId", "options.save"));
}

TEST_F(NativeAccessibilityTest, PointSnapshotHoldsTheElementUnderThePoint) {
  install("Login");
  launch("com.example.login");
  auto reply = native_snapshot(udid_, true, 187.5, 305);
  ASSERT_TRUE(reply.ok()) << reply.error;
  ASSERT_EQ(reply.json["roots"].size(), 1u);
  EXPECT_EQ(reply.json["roots"][0]["AXUniqueId"], "login.signIn");
  EXPECT_EQ(reply.json["roots"][0]["pid"], app_pid("com.example.login"));

  auto outside = native_snapshot(udid_, true, 500, 900);
  EXPECT_EQ(outside.error,
            "No application accessibility root returned for simulator. The simulator may be between lifecycle states "
            "or hidden by a fullscreen dialog.");
}

TEST_F(NativeAccessibilityTest, ElementFaultsGiveDefaultsAndDescriptions) {
  install("Login");
  launch("com.example.login");
  platform::accessibility::AccessibilityFaults faults;
  faults.elements["login.signIn"] = {.missing = {"accessibilityHelp", "accessibilityFrame"},
                                     .throws = {"accessibilityValue", "isAccessibilityHidden"},
                                     .attributed_label = true};
  platform::accessibility::ScopedAccessibilityFaults scoped(faults);
  auto reply = native_snapshot(udid_);
  ASSERT_TRUE(reply.ok()) << reply.error;
  const Json* sign_in = find_node(reply.json["roots"][0], "AXUniqueId", "login.signIn");
  ASSERT_TRUE(sign_in);
  EXPECT_EQ((*sign_in)["AXLabel"], "Sign in{\n}");
  EXPECT_EQ((*sign_in)["help"], nullptr);
  EXPECT_EQ((*sign_in)["AXFrame"], "{{0, 0}, {0, 0}}");
  EXPECT_EQ((*sign_in)["AXValue"], nullptr);
  EXPECT_EQ((*sign_in)["hidden"], false);
  EXPECT_EQ((*sign_in)["type"], "Button");
}

TEST_F(NativeAccessibilityTest, LateDeviceAnswersAndASilentOneCostsBoundedWaits) {
  install("Login");
  launch("com.example.login");
  {
    platform::coresim::FaultSet faults;
    faults.accessibility_latency = 20ms;
    platform::coresim::ScopedFaults late(faults);
    auto reply = native_snapshot(udid_, true, 187.5, 305);
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.json["roots"][0]["AXUniqueId"], "login.signIn");
  }
  auto dispatcher = ZRPAXSharedDispatcher();
  ASSERT_TRUE(dispatcher);
  dispatcher->set_wait_bound(100ms);
  platform::coresim::FaultSet faults;
  faults.accessibility_never_answers = true;
  platform::coresim::ScopedFaults silent(faults);
  const auto start = std::chrono::steady_clock::now();
  auto reply = native_snapshot(udid_, true, 187.5, 305);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  dispatcher->set_wait_bound(kTranslationWaitBound);
  EXPECT_TRUE(reply.error.starts_with("No application accessibility root returned")) << reply.error;
  EXPECT_GE(elapsed, 300ms);  // one bounded wait per display
}

TEST_F(NativeAccessibilityTest, ConcurrentSnapshotsRunOneAfterTheOtherOnTheThread) {
  install("Login");
  launch("com.example.login");
  std::atomic<int> inside{0}, most{0};
  std::mutex mutex;
  std::set<std::string> names;
  WrappedMethod wrapped("AXPTranslator", kFrontmost, [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(mutex);
      names.insert(thread_name());
    }
    std::this_thread::sleep_for(30ms);  // room for a second snapshot to overlap, were it able to
    --inside;
  });
  std::vector<testing::SnapshotReply> replies(2);
  std::thread a([&] { replies[0] = native_snapshot(udid_, false, 0, 0, 2); });
  std::thread b([&] { replies[1] = native_snapshot(udid_, false, 0, 0, 2); });
  a.join();
  b.join();
  for (const auto& reply : replies) ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(most, 1);
  EXPECT_EQ(names, (std::set<std::string>{"kelmora-ax"}));
  EXPECT_EQ(ZRPNativeAccessibilityThreadRunner::thread(udid_).name(), "com.kelmora.native-accessibility");
}

TEST_F(NativeAccessibilityTest, EachSimulatorHasAThreadOfItsOwn) {
  install("Login");
  launch("com.example.login");
  auto catalog = platform::coresim::load_device_catalog();
  ASSERT_TRUE(catalog.ok());
  const auto* type = catalog->device_type(device_type_);
  // With every slot taken by the idle threads of devices gone from the set before either device
  // is read (the gone devices make room), then once more with the table as that leaves it.
  for (const bool table_full_of_gone_devices : {true, false}) {
    SCOPED_TRACE(table_full_of_gone_devices ? "table full of gone devices" : "table as it is");
    if (table_full_of_gone_devices) {
      for (std::size_t i = 0; i < kMaxDeviceThreads; ++i) ZRPNativeAccessibilityThreadRunner::thread("GONE-" + std::to_string(i));
    }
    auto other = set().create("Other Phone", *type, *catalog->runtime_for_family(type->family));
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    ASSERT_TRUE(platform::coresim::boot_device(set(), other->udid).ok());
    // This device's thread is held, as by a read of a device that answers slowly: the other
    // device's read runs on a thread of its own meanwhile. (Were the thread shared, the read
    // beside would wait for the hold's own bound and then fail, being past its deadline.)
    platform::dispatch::Semaphore holding, release;
    auto held = ZRPNativeAccessibilityThreadRunner::thread_for(udid_);
    held->perform(
        [&] {
          holding.signal();
          release.wait_for(kQueuedSnapshotLimit + 2s);
        },
        false);
    holding.wait();
    auto beside = native_snapshot(other->udid, false, 0, 0, 2);
    release.signal();
    auto own = native_snapshot(udid_, false, 0, 0, 2);
    EXPECT_TRUE(platform::coresim::shutdown_device(set(), other->udid).ok());
    ASSERT_TRUE(beside.ok()) << beside.error;
    EXPECT_FALSE(beside.json["roots"].empty());
    ASSERT_TRUE(own.ok()) << own.error;
    EXPECT_EQ(own.json["roots"][0]["AXLabel"], "Login");
    EXPECT_NE(held, ZRPNativeAccessibilityThreadRunner::thread_for(other->udid));
    EXPECT_EQ(ZRPNativeAccessibilityThreadRunner::thread(other->udid).name(), "com.kelmora.native-accessibility");
  }
}

TEST_F(NativeAccessibilityTest, RequestOnTheThreadItselfRunsDirectly) {
  install("Login");
  launch("com.example.login");
  testing::SnapshotReply reply;
  // Waiting for the thread from the thread itself would never end; the request runs in place.
  ZRPNativeAccessibilityThreadRunner::thread(udid_).perform([&] { reply = native_snapshot(udid_, false, 0, 0, 2); }, true);
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.json["roots"][0]["AXLabel"], "Login");
}

TEST_F(NativeAccessibilityTest, WhatTheTranslatorRaisesOnTheThreadEndsOnlyThatSnapshot) {
  install("Login");
  launch("com.example.login");
  testing::SnapshotReply raised;
  {
    WrappedMethod wrapped("AXPTranslator", "setAccessibilityEnabled:",
                          [] { throw platform::coresim::RaisedException{"NSGenericException", "enabling raised"}; });
    raised = native_snapshot(udid_, false, 0, 0, 2);
  }
  EXPECT_EQ(raised.error, "Unknown native error.");
  // The thread lives on and serves the next request.
  auto next = native_snapshot(udid_, false, 0, 0, 2);
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(next.json["roots"][0]["AXLabel"], "Login");
}

TEST_F(NativeAccessibilityTest, RequestQueuedPastTheLimitIsNotRun) {
  install("Login");
  launch("com.example.login");
  ZRPNativeAccessibilityThreadRunner::set_queue_limit(100ms);
  std::atomic<int> lookups{0};
  WrappedMethod wrapped("AXPTranslator", kFrontmost, [&] { ++lookups; });
  // Hold the thread until the request behind has waited past the limit.
  platform::dispatch::Semaphore holding;
  ZRPNativeAccessibilityThreadRunner::thread(udid_).perform(
      [&] {
        holding.signal();
        std::this_thread::sleep_for(300ms);
      },
      false);
  holding.wait();
  auto late = native_snapshot(udid_, false, 0, 0, 2);
  // The limit is also the deadline of the whole read: the usual one for the read that follows.
  ZRPNativeAccessibilityThreadRunner::set_queue_limit(kQueuedSnapshotLimit);
  auto next = native_snapshot(udid_, false, 0, 0, 2);  // queued behind nothing: runs
  EXPECT_EQ(late.error, "Native accessibility snapshot timed out after 100ms.");
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(lookups, 1);  // only the second reached the translator
}

TEST_F(NativeAccessibilityTest, FacadeCapsDepthAndReadsTheBigList) {
  install("BigList");
  launch("com.example.biglist");
  bridge::NativeBridge native;
  for (std::optional<std::size_t> depth : {std::optional<std::size_t>(), std::optional<std::size_t>(200)}) {
    auto snapshot = native.accessibility_snapshot_with_options(udid_, std::nullopt, depth, false);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
    const Json& list = *find_node((*snapshot)["roots"][0], "AXLabel", "Items");
    const Json* items = find_node((*snapshot)["roots"][0], "role", "AXScrollArea");
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)["children"].size(), 500u);
    EXPECT_EQ(list["type"], "StaticText");
  }
  auto cut = native.accessibility_snapshot_with_options(udid_, std::nullopt, 1, false);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*find_node((*cut)["roots"][0], "role", "AXScrollArea"))["children"], Json::array());
  auto item = native.accessibility_snapshot_with_options(udid_, bridge::AccessibilityPoint{187, 92 + 44 * 2 + 10},
                                                         std::nullopt, false);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)["roots"][0]["AXUniqueId"], "biglist.item.3");
}

TEST_F(NativeAccessibilityTest, FacadeRereadsAnEmptyTreeFourTimes) {
  // An application element that answers neither frame nor children reads as an empty tree.
  platform::accessibility::AccessibilityFaults faults;
  faults.elements["SpringBoard"].missing = {"accessibilityFrame", "accessibilityChildren"};
  platform::accessibility::ScopedAccessibilityFaults scoped(faults);
  std::atomic<int> lookups{0};
  WrappedMethod wrapped("AXPTranslator", kFrontmost, [&] { ++lookups; });
  bridge::NativeBridge native;

  const auto start = std::chrono::steady_clock::now();
  auto empty = native.accessibility_snapshot_with_options(udid_, std::nullopt, std::nullopt, false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // three pauses of 100 ms
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ((*empty)["roots"][0]["children"], Json::array());  // the last read, as a success
  EXPECT_EQ(lookups, 4);

  lookups = 0;
  ASSERT_TRUE(native.accessibility_snapshot_with_options(udid_, std::nullopt, 0, false).ok());
  EXPECT_EQ(lookups, 1);  // depth 0: one read
  auto at_point = native.accessibility_snapshot_with_options(udid_, bridge::AccessibilityPoint{1, 1}, std::nullopt, false);
  EXPECT_EQ(lookups, 1);  // a point: one read, and no frontmost lookup
  faults.elements.clear();
  platform::accessibility::set_faults(faults);
  lookups = 0;
  ASSERT_TRUE(native.accessibility_snapshot_with_options(udid_, std::nullopt, std::nullopt, false).ok());
  EXPECT_EQ(lookups, 1);  // a filled tree ends at once
}

TEST_F(NativeAccessibilityTest, FacadeRefusesANulByteAndPassesNativeErrorsOnce) {
  bridge::NativeBridge native;
  auto refused = native.accessibility_snapshot_with_options(std::string("AB\0C", 4), std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "nul byte found in provided data at position: 2");

  auto unknown = native.accessibility_snapshot_with_options("NO-SUCH-DEVICE", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), error::AppError::Kind::Native);
  EXPECT_EQ(unknown.error().message(), "Unable to locate simulator NO-SUCH-DEVICE inside the CoreSimulator device set.");
}

TEST_F(NativeAccessibilityTest, DeviceFaultsFileMakesTheDeviceSilent) {
  install("Login");
  launch("com.example.login");
  auto dispatcher = (native_snapshot(udid_, true, 187.5, 305), ZRPAXSharedDispatcher());
  ASSERT_TRUE(dispatcher);
  dispatcher->set_wait_bound(100ms);
  std::ofstream(set().device_dir(udid_) / "faults.json") << R"({"accessibility": {"neverAnswers": true}})";
  std::atomic<int> lookups{0};
  testing::SnapshotReply silent, answered_at_once;
  {
    WrappedMethod wrapped("AXPTranslator", "objectAtPoint:displayId:bridgeDelegateToken:", [&] { ++lookups; });
    silent = native_snapshot(udid_, true, 187.5, 305);
    EXPECT_EQ(lookups, 3);  // one per display
    // From now on the silent device is answered with that failure and takes no turn on the
    // thread; meanwhile a probe asks the device again.
    answered_at_once = native_snapshot(udid_, true, 187.5, 305);
    EXPECT_EQ(lookups, 3);
  }
  EXPECT_TRUE(silent.error.starts_with("No application accessibility root returned")) << silent.error;
  EXPECT_EQ(answered_at_once.error, silent.error);

  // A late answer within the usual bound is read: a loaded machine can add more than the
  // short bound above to the device's 30 ms. Once a probe is answered, snapshots run again.
  dispatcher->set_wait_bound(kTranslationWaitBound);
  std::ofstream(set().device_dir(udid_) / "faults.json") << R"({"accessibility": {"latencyMs": 30}})";
  testing::SnapshotReply late;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!(late = native_snapshot(udid_, true, 187.5, 305)).ok() && std::chrono::steady_clock::now() < give_up) {
    EXPECT_EQ(late.error, silent.error);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(late.ok()) << late.error;
  EXPECT_EQ(late.json["roots"][0]["AXUniqueId"], "login.signIn");
}

TEST_F(NativeAccessibilityTest, SilentDeviceGetsNoRootRecoveryAndTheDeadlineEndsTheRead) {
  install("Login");
  launch("com.example.login");
  auto dispatcher = (native_snapshot(udid_, true, 187.5, 305), ZRPAXSharedDispatcher());
  ASSERT_TRUE(dispatcher);
  std::ofstream(set().device_dir(udid_) / "faults.json") << R"({"accessibility": {"neverAnswers": true}})";
  std::atomic<int> frontmost{0}, hit_tests{0};
  WrappedMethod counted_frontmost("AXPTranslator", kFrontmost, [&] { ++frontmost; });
  WrappedMethod counted_hits("AXPTranslator", "objectAtPoint:displayId:bridgeDelegateToken:", [&] { ++hit_tests; });

  // A deadline shorter than the wait for one answer: the first lookup waits until it, the
  // others send nothing, and the read fails with the deadline's text. A wait cut short by the
  // deadline says nothing of the device, which is not marked silent.
  ZRPNativeAccessibilityThreadRunner::set_queue_limit(300ms);
  auto cut = native_snapshot(udid_, false, 0, 0, 80);
  ZRPNativeAccessibilityThreadRunner::set_queue_limit(kQueuedSnapshotLimit);
  EXPECT_EQ(cut.error, "Native accessibility snapshot timed out after 300ms.");
  EXPECT_EQ(hit_tests, 0);

  // A full read of a device that leaves its lookups unanswered skips root recovery and its 45
  // hit tests (each would wait as long).
  dispatcher->set_wait_bound(100ms);
  frontmost = 0;
  auto full = native_snapshot(udid_, false, 0, 0, 80);
  dispatcher->set_wait_bound(kTranslationWaitBound);
  EXPECT_TRUE(full.error.starts_with("No application accessibility root returned")) << full.error;
  EXPECT_EQ(frontmost, 3);
  EXPECT_EQ(hit_tests, 0);
}

TEST_F(NativeAccessibilityTest, ADeadlineThatCutsADeviceStillAnsweringMarksNothing) {
  install("Login");
  launch("com.example.login");
  // Every answer comes 400 ms late: a tree read (more than two answers) runs out of a 1 s bound
  // while the device is still answering, none of its requests long unanswered. The device is
  // not marked silent: the next read, the delay gone, is its tree.
  const auto faults = set().device_dir(udid_) / "faults.json";
  std::ofstream(faults) << R"({"accessibility": {"latencyMs": 400}})";
  auto cut = native_snapshot(udid_, false, 0, 0, 80, false, 1000);
  EXPECT_EQ(cut.error, "Native accessibility snapshot timed out after 8000ms.");
  std::filesystem::remove(faults);
  auto next = native_snapshot(udid_, false, 0, 0, 80);
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(next.json["roots"][0]["AXLabel"], "Login");
}

TEST_F(NativeAccessibilityTest, LaunchdOfTheDeviceNamesTheAppInFront) {
  // Limits no loaded machine reaches: what is chosen must not depend on how fast the tool runs.
  const auto foreground = [](std::string_view udid) {
    return ZRPAXForegroundUIKitApplicationPID(udid, std::chrono::seconds(60), std::chrono::seconds(60));
  };
  EXPECT_EQ(foreground(udid_), 0);  // the home screen: no app service at all
  install("Login");
  install("Options");
  launch("com.example.login");
  EXPECT_EQ(foreground(udid_), app_pid("com.example.login"));
  launch("com.example.options");  // the login app keeps running behind it
  ASSERT_GT(app_pid("com.example.login"), 0);
  EXPECT_EQ(foreground(udid_), app_pid("com.example.options"));
  EXPECT_EQ(foreground("NO-SUCH-DEVICE"), 0);
}

}  // namespace
}  // namespace kelmora::native::accessibility
