/*
 * Counts references atomically and deletes the object on the thread that drops the last one.
 */
#include "native/runtime/ref_counted.hpp"

#include <cassert>

namespace kelmora::native {

RefCounted::~RefCounted() = default;

void RefCounted::retain() const noexcept {
  [[maybe_unused]] auto before = count_.fetch_add(1, std::memory_order_relaxed);
  assert(before > 0 && "retain of a released object");
}

void RefCounted::release() const noexcept {
  // Acquire-release makes every earlier use by other holders visible before the delete.
  auto before = count_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0 && "release of a released object");
  if (before == 1) delete this;
}

std::size_t RefCounted::reference_count() const noexcept { return count_.load(std::memory_order_acquire); }

}  // namespace kelmora::native
