/*
 * Swaps the kept map out, matches it against the new list and swaps a rebuilt map in, so records
 * that left the list drop out. The mutex covers just the two swaps; the writers run unlocked.
 */
#include "app_state/device_value_texts.hpp"

namespace kelmora::app_state {

std::vector<DeviceValueTexts::Text> DeviceValueTexts::texts(const std::vector<native::bridge::Simulator>& list,
                                                           const WriteLive& live, const Write& write) {
  std::unordered_map<std::string, Kept> held;
  {
    // A call overlapping another may find the map empty; it then writes its texts itself, and the
    // later swap decides what is kept.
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
    // A record is taken out of the held ones once: a repeated UDID is written again.
    auto found = held.find(simulator.udid);
    Kept kept = found != held.end() && found->second.record == simulator
                    ? std::move(found->second)
                    : Kept{simulator, std::make_shared<const std::string>(write(simulator))};
    if (found != held.end()) held.erase(found);
    texts.push_back(kept.text);
    next.insert_or_assign(simulator.udid, std::move(kept));
  }
  std::lock_guard lock(mutex_);
  kept_.swap(next);
  return texts;
}

}  // namespace kelmora::app_state
