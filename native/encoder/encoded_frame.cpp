/*
 * Lends an encoded frame's bytes to a C callback by pairing each byte range with a
 * reference-counted owner. The sample stays in its block buffer, which the owner keeps alive after
 * the encoder has dropped the frame.
 */
#include "native/encoder/encoded_frame.hpp"

#include "native/records/frame_record.hpp"
#include "native/runtime/shared_data.hpp"

namespace kelmora::native::encoder {
namespace {

// Keeps a sample block alive for as long as any receiver holds the lent bytes.
class BlockBufferOwner final : public RefCounted {
 public:
  explicit BlockBufferOwner(std::shared_ptr<const platform::media::BlockBuffer> block) : block_(std::move(block)) {}
  std::span<const std::uint8_t> bytes() const { return block_->bytes(); }

 private:
  // Private, so an owner cannot live on the stack or be deleted directly; its reference count ends
  // it.
  ~BlockBufferOwner() override = default;
  std::shared_ptr<const platform::media::BlockBuffer> block_;
};

}  // namespace

bool deliver_encoded_frame(const EncodedFrame& frame, std::uint64_t sequence, zrp_native_frame_callback callback,
                           void* user_data) {
  // Checked before an owner is made, because the owner's bytes() dereferences the block.
  if (!callback || !frame.sample || frame.sample->size() == 0) return false;
  auto sample_owner = make_ref<BlockBufferOwner>(frame.sample);
  Ref<SharedData> config;
  // An absent or empty configuration leaves this reference null.
  if (frame.decoder_config && !frame.decoder_config->empty()) config = SharedData::copy(*frame.decoder_config);

  capi::FrameValues values;
  values.sequence = sequence;
  values.pts_us = frame.pts_us;
  values.is_keyframe = frame.key_frame;
  values.width = frame.width;
  values.height = frame.height;
  values.codec = frame.codec;
  values.decoder_config = capi::OwnedBytes(config.get());
  // The local references keep both owners alive until deliver_frame returns.
  values.sample = capi::OwnedBytes(sample_owner->bytes(), *sample_owner);
  return capi::deliver_frame(values, callback, user_data);
}

}  // namespace kelmora::native::encoder
