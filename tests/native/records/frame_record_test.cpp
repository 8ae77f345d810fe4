/*
 * Delivers frames whose bytes belong to reference-counted owners and checks the counts during and
 * after the callback. Each non-empty range reaches the receiver with one extra reference, which
 * the receiver gives back through zrp_native_release_shared_bytes, at once or later; an empty
 * range carries no owner. A frame that cannot be delivered takes no reference, since nobody would
 * give it back. The last test is separate and covers the rounding of dimensions.
 */
#include "native/records/frame_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace kelmora::native::capi {
namespace {

// A byte owner that records its own destruction; retains show in reference_count().
class CountingOwner final : public RefCounted {
 public:
  // The counter is only pointed to, so it has to outlive the last reference to this owner.
  CountingOwner(std::vector<std::uint8_t> bytes, int* destroyed) : bytes(std::move(bytes)), destroyed_(destroyed) {}
  ~CountingOwner() override { ++*destroyed_; }
  std::span<const std::uint8_t> span() const { return bytes; }
  const std::vector<std::uint8_t> bytes;

 private:
  int* destroyed_;
};

// Calls the std::function in `user_data`, so each test writes its receiver inline.
using Receiver = std::function<void(const zrp_native_frame&)>;
// The cast is right only if `user_data` points to a Receiver, so tests must declare their lambda
// as a Receiver and not as `auto`. It must live until deliver_frame returns.
void call_receiver(const zrp_native_frame* frame, void* user_data) { (*static_cast<Receiver*>(user_data))(*frame); }

// `destroyed` comes first because both owners write to it when they die; members are destroyed in
// reverse order, so the counter is still there.
struct Owners {
  int destroyed = 0;
  Ref<CountingOwner> config = make_ref<CountingOwner>(std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F}, &destroyed);
  Ref<CountingOwner> sample = make_ref<CountingOwner>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}, &destroyed);
};

// The frame borrows the bytes and takes no reference of its own, which is why a count of 2 in the
// callback means the test's and the receiver's. `owners` must outlive the returned frame.
FrameValues key_frame(const Owners& owners) {
  FrameValues frame;
  frame.sequence = 1;
  frame.pts_us = 16'667;
  frame.is_keyframe = true;
  frame.width = 1179;
  frame.height = 2556;
  frame.codec = "avc1.42c01f";
  frame.decoder_config = OwnedBytes(owners.config->span(), *owners.config);
  frame.sample = OwnedBytes(owners.sample->span(), *owners.sample);
  return frame;
}

TEST(DeliverFrame, KeyFrameLendsBothRangesRetainedOnceAndTheReceiverReleasesThem) {
  Owners owners;
  int calls = 0;
  Receiver receiver = [&](const zrp_native_frame& frame) {
    ++calls;
    EXPECT_EQ(frame.sequence, 1u);
    EXPECT_EQ(frame.pts_us, 16'667u);
    EXPECT_TRUE(frame.is_keyframe);
    EXPECT_EQ(frame.width, 1179);
    EXPECT_EQ(frame.height, 2556);
    EXPECT_STREQ(frame.codec, "avc1.42c01f");
    EXPECT_EQ(frame.decoder_config.data, owners.config->bytes.data());  // lent, not copied
    EXPECT_EQ(frame.decoder_config.length, 4u);
    EXPECT_EQ(frame.sample.data, owners.sample->bytes.data());
    EXPECT_EQ(frame.sample.length, 5u);
    EXPECT_EQ(owners.config->reference_count(), 2u);  // ours + the receiver's
    EXPECT_EQ(owners.sample->reference_count(), 2u);
    zrp_native_release_shared_bytes(frame.decoder_config);
    zrp_native_release_shared_bytes(frame.sample);
  };
  // The temporary frame lives until the end of this full expression, and so through the whole
  // callback.
  EXPECT_TRUE(deliver_frame(key_frame(owners), call_receiver, &receiver));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owners.config->reference_count(), 1u);
  EXPECT_EQ(owners.sample->reference_count(), 1u);
  // The counts were back at 1, so clearing these two references must destroy both owners, and a
  // leaked reference would show as fewer than 2.
  owners.config = Ref<CountingOwner>();
  owners.sample = Ref<CountingOwner>();
  EXPECT_EQ(owners.destroyed, 2);
}

TEST(DeliverFrame, ReceiverMayKeepTheBytesPastTheCallbackThroughTheirOwner) {
  Owners owners;
  zrp_native_shared_bytes kept{};
  Receiver receiver = [&](const zrp_native_frame& frame) {
    zrp_native_release_shared_bytes(frame.decoder_config);
    // Copying the record adds no reference; it takes over the duty to release, so exactly one
    // release has to follow for `kept`.
    kept = frame.sample;
  };
  EXPECT_TRUE(deliver_frame(key_frame(owners), call_receiver, &receiver));
  owners.sample = Ref<CountingOwner>();  // the producer lets go first
  EXPECT_EQ(owners.destroyed, 0);
  // Index 4 is the last of the sample's five bytes, read after the producer has let go, when only
  // the receiver's reference keeps it alive.
  EXPECT_EQ(kept.data[4], 0x65);
  zrp_native_release_shared_bytes(kept);
  EXPECT_EQ(owners.destroyed, 1);
}

TEST(DeliverFrame, DeltaFrameHasNoCodecAndAnEmptyDecoderConfig) {
  Owners owners;
  FrameValues frame = key_frame(owners);
  frame.is_keyframe = false;
  frame.codec.reset();
  frame.decoder_config = OwnedBytes();
  Receiver receiver = [&](const zrp_native_frame& record) {
    EXPECT_EQ(record.codec, nullptr);
    EXPECT_EQ(record.decoder_config.data, nullptr);
    EXPECT_EQ(record.decoder_config.length, 0u);
    EXPECT_EQ(record.decoder_config.owner, nullptr);
    // Releasing a range without an owner is allowed, so a receiver can release both ranges without
    // asking which kind of frame it got.
    zrp_native_release_shared_bytes(record.decoder_config);
    zrp_native_release_shared_bytes(record.sample);
  };
  EXPECT_TRUE(deliver_frame(frame, call_receiver, &receiver));
  EXPECT_EQ(owners.config->reference_count(), 1u);
  EXPECT_EQ(owners.sample->reference_count(), 1u);
}

TEST(DeliverFrame, EmptySampleOrNoCallbackDropsTheFrameWithoutRetaining) {
  Owners owners;
  FrameValues empty_sample = key_frame(owners);
  // The range is empty but still names an owner: the missing bytes decide that the frame is
  // dropped, not a missing owner.
  empty_sample.sample = OwnedBytes(std::span<const std::uint8_t>(), *owners.sample);
  int calls = 0;
  Receiver receiver = [&](const zrp_native_frame&) { ++calls; };
  EXPECT_FALSE(deliver_frame(empty_sample, call_receiver, &receiver));
  // Without a callback the frame is dropped too, and the false result tells the caller.
  EXPECT_FALSE(deliver_frame(key_frame(owners), nullptr, nullptr));
  EXPECT_EQ(calls, 0);
  // Counts still at 1 show that nothing was retained for a receiver that never ran.
  EXPECT_EQ(owners.config->reference_count(), 1u);
  EXPECT_EQ(owners.sample->reference_count(), 1u);
}

TEST(DeliverFrame, SharedDataIsLentWholeAndEmptyDataIsNotRetained) {
  auto data = SharedData::create({0, 0, 0, 1, 0x41});
  // This object exists but holds no bytes, so its range arrives with a null owner and its count
  // stays at 1.
  auto none = SharedData::create({});
  FrameValues frame;
  frame.sample = OwnedBytes(data.get());
  frame.decoder_config = OwnedBytes(none.get());
  Receiver receiver = [&](const zrp_native_frame& record) {
    EXPECT_EQ(record.sample.length, 5u);
    EXPECT_EQ(record.decoder_config.owner, nullptr);
    EXPECT_EQ(data->reference_count(), 2u);
    zrp_native_release_shared_bytes(record.decoder_config);
    zrp_native_release_shared_bytes(record.sample);
  };
  EXPECT_TRUE(deliver_frame(frame, call_receiver, &receiver));
  EXPECT_EQ(data->reference_count(), 1u);
  EXPECT_EQ(none->reference_count(), 1u);
}

TEST(ReleaseSharedBytes, AnOwnerIsReleasedEvenWithoutData) {
  int destroyed = 0;
  auto owner = make_ref<CountingOwner>(std::vector<std::uint8_t>{}, &destroyed);
  // release_ownership passes the only reference on without dropping it, so this release is the
  // last one. The owner field alone decides; the null data and zero length do not stop it.
  zrp_native_release_shared_bytes({nullptr, 0, opaque_owner(owner.release_ownership())});
  EXPECT_EQ(destroyed, 1);
}

TEST(RoundDimension, NearestHalvesAwayFromZeroClamped) {
  struct Case {
    double in;
    std::int32_t out;
  };
  // Halves move away from zero, so -2.5 gives -3 and not -2. NaN becomes 0, and 1e12 stops at
  // 2147483647; converting an out-of-range double straight to an integer would be undefined in
  // C++.
  const Case cases[] = {
      {1439.5, 1440}, {1439.49, 1439}, {2.5, 3}, {-2.5, -3}, {0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(round_dimension(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelmora::native::capi
