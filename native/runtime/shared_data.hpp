#pragma once
// An immutable, reference-counted byte buffer: the data object behind lent frame bytes
// (encoded samples, decoder configuration records) and byte results.
#include <cstdint>
#include <span>
#include <vector>

#include "native/runtime/ref_counted.hpp"

namespace kelmora::native {

class SharedData final : public RefCounted {
 public:
  static Ref<SharedData> create(std::vector<std::uint8_t> bytes);
  static Ref<SharedData> copy(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  explicit SharedData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SharedData() override = default;

  const std::vector<std::uint8_t> bytes_;
};

}  // namespace kelmora::native
