#include "runtime/shutdown_hooks.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelmora::runtime {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void()>>> list;
};

Hooks& hooks() {
  static Hooks* instance = new Hooks();  // outlives every static that may register
  return *instance;
}

}  // namespace

void add_shutdown_hook(std::string name, std::function<void()> hook) {
  std::lock_guard lock(hooks().mutex);
  for (auto& entry : hooks().list)
    if (entry.first == name) {
      entry.second = std::move(hook);
      return;
    }
  hooks().list.emplace_back(std::move(name), std::move(hook));
}

void remove_shutdown_hook(const std::string& name) {
  std::lock_guard lock(hooks().mutex);
  std::erase_if(hooks().list, [&](const auto& entry) { return entry.first == name; });
}

void run_shutdown_hooks() {
  // One at a time: a second run (the stop's guard) takes those a run stuck in a hook has not
  // reached.
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(hooks().mutex);
      if (hooks().list.empty()) return;
      hook = std::move(hooks().list.back().second);
      hooks().list.pop_back();
    }
    try {
      if (hook) hook();
    } catch (...) {
    }
  }
}

}  // namespace kelmora::runtime
