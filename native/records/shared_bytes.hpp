#pragma once
// Lending bytes across the C interface without copying: the record carries the bytes and their
// owner, retained once for the receiver, who drops it with zrp_native_release_shared_bytes.
#include <cstdint>
#include <span>

#include "native/runtime/ref_counted.hpp"
#include "native/runtime/shared_data.hpp"
#include "zrp_native.h"

namespace kelmora::native::capi {

//! Bytes and the object that keeps them alive (any `RefCounted`, often a `SharedData`).
struct OwnedBytes {
  std::span<const std::uint8_t> bytes;
  const RefCounted* owner = nullptr;

  OwnedBytes() = default;
  OwnedBytes(std::span<const std::uint8_t> b, const RefCounted& o) : bytes(b), owner(&o) {}
  //! All of `data`; absent data is empty.
  OwnedBytes(const SharedData* data) : owner(data) {
    if (data) bytes = data->bytes();
  }
};

//! {data, length, owner retained once}; {NULL, 0, NULL} (and no retain) when the bytes are empty.
//! Non-empty bytes must have an owner.
zrp_native_shared_bytes lend_shared_bytes(const OwnedBytes& bytes);

//! The opaque `owner` form of a native object, and back. Only these two convert, so the
//! pointer in a record is always the `RefCounted` base's address.
void* opaque_owner(const RefCounted* owner) noexcept;
const RefCounted* owner_from_opaque(void* owner) noexcept;

}  // namespace kelmora::native::capi
