#include "env/settings.hpp"

#include "text/utf8.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace kelmora::env {
namespace {

std::mutex write_mutex;
std::atomic<bool> sealed{false};

std::shared_ptr<const Snapshot> seed() {
  auto values = std::make_shared<Snapshot>();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values->emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return values;
}

// The published snapshot. A plain mutex around the pointer copy: libstdc++'s
// atomic<shared_ptr> tags the control-block pointer, which the sanitizer build reports as a
// misaligned access when a read and a write meet.
class Current {
 public:
  explicit Current(std::shared_ptr<const Snapshot> value) : value_(std::move(value)) {}
  std::shared_ptr<const Snapshot> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const Snapshot> next) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
    }
    // The previous snapshot is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> value_;
};

Current& current() {
  static Current value{seed()};
  return value;
}

template <class Change>
void update(Change change) {
  std::lock_guard lock(write_mutex);
  auto next = std::make_shared<Snapshot>(*current().load());
  change(*next);
  current().store(std::move(next));
}

}  // namespace

std::shared_ptr<const Snapshot> snapshot() { return current().load(); }

std::optional<std::string> get(std::string_view name) {
  auto values = snapshot();
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> get_utf8(std::string_view name) {
  auto value = get(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void set(std::string_view name, std::string_view value) {
  std::string key(name), text(value);
  update([&](Snapshot& values) { values[key] = text; });
  if (!sealed.load()) ::setenv(key.c_str(), text.c_str(), 1);
}

void unset(std::string_view name) {
  std::string key(name);
  update([&](Snapshot& values) { values.erase(key); });
  if (!sealed.load()) ::unsetenv(key.c_str());
}

void set_all(const std::vector<std::pair<std::string, std::string>>& values) {
  update([&](Snapshot& snapshot) {
    for (const auto& [name, value] : values) snapshot[name] = value;
  });
  if (!sealed.load())
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

void seal_process_environment() { sealed.store(true); }

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  Snapshot values = *snapshot();
  for (const auto& [name, value] : overrides) {
    if (value) values[name] = *value;
    else values.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

void reset_for_tests(Snapshot values) {
  std::lock_guard lock(write_mutex);
  current().store(std::make_shared<const Snapshot>(std::move(values)));
}


}  // namespace kelmora::env
