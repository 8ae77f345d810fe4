#include "env/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelmora::env {
namespace {

TEST(Settings, SetAllPublishesEveryValueInOneSnapshot) {
  reset_for_tests({{"KELMORA_A", "0"}, {"KELMORA_B", "0"}, {"OTHER", "kept"}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto values = snapshot();
      if (values->at("KELMORA_A") != values->at("KELMORA_B")) torn.fetch_add(1);
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    auto text = std::to_string(i);
    set_all({{"KELMORA_A", text}, {"KELMORA_B", text}});
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(get("KELMORA_A"), "2000");
  EXPECT_EQ(get("KELMORA_B"), "2000");
  EXPECT_EQ(get("OTHER"), "kept");
}

TEST(Settings, ChildEnvironmentAppliesOverridesToTheSnapshot) {
  reset_for_tests({{"KELMORA_A", "1"}, {"KELMORA_GONE", "x"}});
  auto entries = child_environment({{"KELMORA_NEW", "2"}, {"KELMORA_GONE", std::nullopt}});
  EXPECT_EQ(entries, (std::vector<std::string>{"KELMORA_A=1", "KELMORA_NEW=2"}));
}

}  // namespace
}  // namespace kelmora::env
