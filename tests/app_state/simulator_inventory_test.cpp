#include "app_state/simulator_inventory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/scoped_settings.hpp"

namespace kelmora::app_state {
namespace {

using namespace std::chrono_literals;
using List = SimulatorInventory::List;

native::bridge::Simulator simulator(std::string udid) {
  native::bridge::Simulator s;
  s.udid = std::move(udid);
  return s;
}

//! A lister whose listings the test ends by hand; counts how many were started.
struct ManualLister {
  std::mutex mutex;
  std::vector<SimulatorInventory::Done> pending;
  std::atomic<int> started{0};
  SimulatorInventory::Lister lister() {
    return [this](SimulatorInventory::Done done) {
      std::lock_guard lock(mutex);
      ++started;
      pending.push_back(std::move(done));
    };
  }
  void finish(error::AppResult<List> result) {
    std::vector<SimulatorInventory::Done> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(pending);
    }
    for (auto& done : ending) done(result);
  }
};

struct Fixture {
  std::chrono::steady_clock::time_point now{};
  ManualLister lister;
  std::shared_ptr<SimulatorInventory> inventory;
  explicit Fixture(SimulatorInventory::Limits limits = {})
      : inventory(std::make_shared<SimulatorInventory>(lister.lister(), [this] { return now; }, limits)) {}

  std::future<error::AppResult<List>> list(bool force) {
    auto promise = std::make_shared<std::promise<error::AppResult<List>>>();
    auto future = promise->get_future();
    inventory->list(force, [promise](error::AppResult<List> r) { promise->set_value(std::move(r)); });
    return future;
  }
  //! Lists and, when a listing starts, ends it with `result`.
  error::AppResult<List> list_now(bool force, error::AppResult<List> result) {
    auto future = list(force);
    lister.finish(std::move(result));
    return future.get();
  }
};

TEST(SimulatorInventory, FreshForFiveSecondsUnlessForced) {
  Fixture f;
  ASSERT_TRUE(f.list_now(false, List{simulator("A")}).ok());
  EXPECT_EQ(f.lister.started, 1);

  f.now += 4900ms;
  EXPECT_EQ(f.list_now(false, List{simulator("B")})->at(0).udid, "A");
  f.now += 100ms;  // exactly 5 s still counts as fresh
  EXPECT_EQ(f.list_now(false, List{simulator("B")})->at(0).udid, "A");
  EXPECT_EQ(f.lister.started, 1);

  f.now += 1ms;
  EXPECT_EQ(f.list_now(false, List{simulator("B")})->at(0).udid, "B");
  EXPECT_EQ(f.lister.started, 2);

  // Forced reads always list and replace the cache.
  f.now += 1s;
  EXPECT_EQ(f.list_now(true, List{simulator("C")})->at(0).udid, "C");
  EXPECT_EQ(f.lister.started, 3);
  EXPECT_EQ(f.list_now(false, List{})->at(0).udid, "C");
}

TEST(SimulatorInventory, FailuresAreAnsweredAndNotCached) {
  Fixture f;
  ASSERT_TRUE(f.list_now(false, List{simulator("A")}).ok());
  f.now += 6s;
  auto failed = f.list_now(false, error::AppError::native("simctl list failed"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), error::AppError::native("simctl list failed"));
  // The stale list is neither used for the failure nor refreshed by it.
  EXPECT_EQ(f.list_now(false, List{simulator("B")})->at(0).udid, "B");
}

TEST(SimulatorInventory, LaterCallersJoinTheListingInFlight) {
  Fixture f;
  auto first = f.list(false);
  auto joined = f.list(false);
  auto forced = f.list(true);  // arrived while a listing ran: waits for the next one
  EXPECT_EQ(f.lister.started, 1);
  f.lister.finish(List{simulator("A"), simulator("B")});
  EXPECT_EQ(first.get()->size(), 2u);
  EXPECT_EQ(joined.get()->size(), 2u);
  EXPECT_EQ(f.lister.started, 2);
  f.lister.finish(List{simulator("C")});
  EXPECT_EQ(forced.get()->at(0).udid, "C");
  EXPECT_EQ(f.lister.started, 2);
}

TEST(SimulatorInventory, OverrunWaitGetsTheCachedListAndTheListingStillFillsTheCache) {
  Fixture f({5s, 50ms, 200ms});
  // Empty cache: an empty list.
  auto empty = f.list(false);
  EXPECT_TRUE(empty.get()->empty());
  f.lister.finish(List{simulator("A")});
  EXPECT_EQ(f.lister.started, 1);
  EXPECT_EQ(f.list_now(false, List{})->at(0).udid, "A");  // cached by the overrun listing

  // A stale cache is returned whatever its age; forced waits use their own limit.
  f.now += 1h;
  auto stale = f.list(false);
  auto forced = f.list(true);
  EXPECT_EQ(stale.get()->at(0).udid, "A");
  EXPECT_EQ(forced.get()->at(0).udid, "A");
  EXPECT_EQ(f.lister.started, 2);
  f.lister.finish(List{simulator("Z")});
  f.now += 1s;
  EXPECT_EQ(f.list_now(false, List{})->at(0).udid, "Z");
}

TEST(SimulatorInventory, ALateListingOutlivesItsInventoryHolder) {
  ManualLister lister;
  std::optional<error::AppResult<List>> answer;
  {
    auto inventory = std::make_shared<SimulatorInventory>(lister.lister());
    inventory->list(false, [&answer](error::AppResult<List> result) { answer = std::move(result); });
  }
  lister.finish(List{simulator("A")});  // the listing keeps the inventory alive until here
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ((*answer)->at(0).udid, "A");
}

// The service's freshness: 5 s, or the test setting's milliseconds within 1..60000.
TEST(SimulatorInventoryLimits, FreshnessComesFromTheTestSetting) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::milliseconds>> cases = {
      {std::nullopt, 5000ms}, {"250", 250ms}, {"0", 1ms}, {"90000", 60000ms}, {"soon", 5000ms}};
  for (const auto& [setting, fresh] : cases) {
    env::Snapshot values;
    if (setting) values.emplace("KELMORA_TEST_SIMULATOR_INVENTORY_FRESH_MS", *setting);
    kelmora::testing::ScopedSettings scoped(std::move(values));
    auto limits = simulator_inventory_limits();
    EXPECT_EQ(limits.fresh, fresh) << setting.value_or("(unset)");
    EXPECT_EQ(limits.unforced, 8s);
    EXPECT_EQ(limits.forced, 90s);
  }
}

}  // namespace
}  // namespace kelmora::app_state
