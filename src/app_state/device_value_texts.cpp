#include "app_state/device_value_texts.hpp"

namespace kelmora::api::routes {

std::vector<DeviceValueTexts::Text> DeviceValueTexts::texts(const std::vector<native::bridge::Simulator>& list,
                                                           const WriteLive& live, const Write& write) {
  std::unordered_map<std::string, Kept> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(kept_);
  }
  std::vector<Text> texts;
  texts.reserve(list.size());
  std::unordered_map<std::string, Kept> next;
  for (const auto& simulator : list) {
    if (auto text = live(simulator)) {
      texts.push_back(std::make_shared<const std::string>(std::move(*text)));
      continue;
    }
    auto found = held.find(simulator.udid);
    if (found == held.end() || !(found->second.record == simulator))
      found = held.insert_or_assign(simulator.udid, Kept{simulator, std::make_shared<const std::string>(write(simulator))}).first;
    texts.push_back(found->second.text);
    next.insert_or_assign(simulator.udid, std::move(found->second));
    held.erase(found);
  }
  std::lock_guard lock(mutex_);
  kept_.swap(next);
  return texts;
}

}  // namespace kelmora::api::routes
