/*
 * Pairs each retain made for lent bytes with the receiver's release, the owner travelling as an
 * opaque pointer in between.
 */
#include "native/records/shared_bytes.hpp"

#include <cassert>

#include "native/runtime/c_boundary.hpp"

namespace kelmora::native::capi {

void* opaque_owner(const RefCounted* owner) noexcept {
  return const_cast<void*>(static_cast<const void*>(owner));
}

const RefCounted* owner_from_opaque(void* owner) noexcept { return static_cast<const RefCounted*>(owner); }

zrp_native_shared_bytes lend_shared_bytes(const OwnedBytes& lent) {
  if (lent.bytes.empty()) return {nullptr, 0, nullptr};
  assert(lent.owner != nullptr && "lent bytes need an owner");
  // With asserts compiled out, ownerless bytes are lent as empty, since nothing would keep them
  // alive.
  if (lent.owner == nullptr) return {nullptr, 0, nullptr};
  lent.owner->retain();
  return {lent.bytes.data(), lent.bytes.size(), opaque_owner(lent.owner)};
}

}  // namespace kelmora::native::capi

// Exported: the receiver's release of lent bytes. Holds no pool and may run on any thread.
extern "C" void zrp_native_release_shared_bytes(zrp_native_shared_bytes bytes) {
  kelmora::native::guard_c_entry([&] {
    // Empty bytes were lent with a null owner, so releasing them does nothing.
    if (const auto* owner = kelmora::native::capi::owner_from_opaque(bytes.owner)) owner->release();
  });
}
