/*
 * Both factories hand out the object's first reference; create takes over the vector's storage,
 * copy duplicates the bytes first.
 */
#include "native/runtime/shared_data.hpp"

namespace kelmora::native {

Ref<SharedData> SharedData::create(std::vector<std::uint8_t> bytes) {
  return Ref<SharedData>::adopt(new SharedData(std::move(bytes)));
}

Ref<SharedData> SharedData::copy(std::span<const std::uint8_t> bytes) {
  return create(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace kelmora::native
