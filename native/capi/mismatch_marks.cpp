#include "native/capi/mismatch_marks.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace kelmora::native::capi {
namespace {

struct Marks {
  std::mutex mutex;
  std::unordered_set<const char*> texts;
  // Lets frees skip the lock while no mark exists (the usual case).
  std::atomic<bool> any{false};
};

Marks& marks() {
  static Marks* instance = new Marks();  // never destroyed: frees may run during exit
  return *instance;
}

}  // namespace

void mark_core_simulator_mismatch(const char* text) {
  if (text == nullptr) return;
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  m.texts.insert(text);
  m.any.store(true, std::memory_order_release);
}

bool take_core_simulator_mismatch_mark(const char* text) {
  if (text == nullptr) return false;
  auto& m = marks();
  if (!m.any.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(m.mutex);
  bool marked = m.texts.erase(text) > 0;
  m.any.store(!m.texts.empty(), std::memory_order_release);
  return marked;
}

void forget_error_text(const char* text) { (void)take_core_simulator_mismatch_mark(text); }

}  // namespace kelmora::native::capi
